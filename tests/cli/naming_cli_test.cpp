// talvern-decode's outputs named after the input, beside it or in a folder, and never replacing
// an existing file without -f, nor the input itself.
#include "decode_fixture.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST_F(Cli, OutputsAreNamedAfterTheInput)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes pcm = delivered_bytes(input);
    ASSERT_FALSE(pcm.empty());
    fs::create_directory(work / "into");
    fs::copy_file(input, work / "plain");
    fs::copy_file(input, work / "LOUD.WV");

    const struct {
        std::vector<std::string> args;
        fs::path output;
        bool raw;
    } cases[] = {
        {{input}, work / "sample.wav", false},
        {{"--raw", input}, work / "sample.raw", true},
        {{"-d", work / "into", input}, work / "into" / "sample.wav", false},
        {{work / "plain"}, work / "plain.wav", false},
        {{work / "LOUD.WV"}, work / "LOUD.wav", false},
        {{"-o", work / "named.pcm", "--raw", input}, work / "named.pcm", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        const ProgramRun decoded = decode(c.args);
        EXPECT_EQ(decoded.status, 0) << describe(decoded);
        EXPECT_NE(decoded.out.find(" -> " + c.output.string() +
                                   ": 44100 frames, 44100 Hz, 2 channels, 16 bits; no checksum errors; MD5 "),
                  std::string::npos)
            << decoded.out;
        // Without a terminal there is no progress display.
        EXPECT_EQ(decoded.err, "");
        EXPECT_EQ(c.raw ? read_bytes(c.output) : read_wav(c.output).data, pcm);
    }
    EXPECT_EQ(listing(work), (std::set<std::string>{"LOUD.WV", "LOUD.wav", "into", "named.pcm", "plain",
                                                    "plain.wav", "sample.raw", "sample.wav", "sample.wv"}));
}

TEST_F(Cli, ExistingOutputIsKeptWithoutForce)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const fs::path output = work / "sample.wav";
    write_text(output, "keep me");

    const ProgramRun refused = decode({input});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "talvern-decode: " + input.string() + ": " + output.string() +
                               " already exists (-f replaces it)\n");
    EXPECT_EQ(read_text(output), "keep me");
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wav", "sample.wv"}));

    const ProgramRun forced = decode({"-q", "-f", input});
    EXPECT_EQ(forced.status, 0) << describe(forced);
    EXPECT_EQ(read_wav(output).data, delivered_bytes(input));
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wav", "sample.wv"}));
}

TEST_F(Cli, OutputNeverReplacesItsInput)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes stream = read_bytes(input);
    const ProgramRun itself = decode({"-f", "-o", input, input});
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(itself.err,
              "talvern-decode: " + input.string() + ": " + input.string() + " is the input itself\n");
    EXPECT_EQ(read_bytes(input), stream);
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wv"}));
}
