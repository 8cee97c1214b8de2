// talvern-decode's report of each input: --info, --verify, streams cut short, channels left out
// and the stored MD5, and a result that is not the whole original reported even with -q.
#include "decode_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

#include "stream_bytes.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using stream_bytes::block_offsets;
using stream_bytes::le32;
using stream_bytes::put_le32;

// A block without audio that ends a stream with the MD5 of its original audio (sub-block 0x26,
// 16 bytes), as encoders write it; header taken from the stream's first block.
Bytes md5_block(const Bytes &stream, const std::string &md5)
{
    Bytes block(stream.begin(), stream.begin() + 32);
    put_le32(block, 4, 24 + 18);
    put_le32(block, 16, le32(stream, 12)); // block_index: the stream's end
    put_le32(block, 20, 0);                // block_samples
    put_le32(block, 28, 0xFFFFFFFF);
    block.push_back(0x26);
    block.push_back(8);
    for (size_t i = 0; i < 32; i += 2)
        block.push_back(static_cast<uint8_t>(std::stoi(md5.substr(i, 2), nullptr, 16)));
    return block;
}

std::string md5_of(const Bytes &bytes)
{
    return md5_hex(bytes.data(), bytes.size());
}

} // namespace

TEST_F(Cli, InfoPrintsTheFormatWithoutDecoding)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string corpus = corpus_dir() + "/";
    const ProgramRun hybrid = decode({"--info", corpus + "atl_lossyv440.wv"});
    EXPECT_EQ(hybrid.status, 0) << describe(hybrid);
    EXPECT_EQ(hybrid.out, "File: " + corpus +
                              "atl_lossyv440.wv\n"
                              "Sample rate: 44100 Hz\n"
                              "Channels: 2\n"
                              "Bits per sample: 16\n"
                              "Bytes per sample: 2\n"
                              "Total samples: 337180\n"
                              "Duration: 7.645 s\n"
                              "Mode: hybrid (lossy)\n");

    const struct {
        const char *file;
        std::vector<std::string> lines;
    } cases[] = {
        {"musictag_440Hz.wv", {"Total samples: 44100\n", "Duration: 1.000 s\n", "Mode: lossless\n"}},
        {"mediafile_full.wv", {"Channels: 1\n", "Mode: lossless\n"}},
        {"taglib_no_length.wv", {"Total samples: unknown\n", "Duration: unknown\n"}},
        {"taglib_four_channels.wv", {"Channels: 1 (of 4 in the stream", "Mode: hybrid (lossy)\n"}},
    };
    std::vector<std::string> inputs{"--info"};
    for (const auto &c : cases)
        inputs.push_back(corpus + c.file);
    const ProgramRun info = decode(inputs);
    EXPECT_EQ(info.status, 0) << describe(info);
    std::string remaining = info.out;
    for (const auto &c : cases) {
        // Each file's block starts with its name and ends before the next file's.
        const size_t start = remaining.find("File: " + corpus + c.file + "\n");
        ASSERT_EQ(start, 0u) << remaining;
        const size_t end = remaining.find("\nFile: ", 1);
        const std::string block = remaining.substr(0, end);
        for (const std::string &line : c.lines)
            EXPECT_NE(block.find(line), std::string::npos) << c.file << " lacks " << line << " in\n" << block;
        remaining = end == std::string::npos ? "" : remaining.substr(end + 1);
    }
}

TEST_F(Cli, VerifyReportsFramesAndChecksumErrors)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string good = corpus_dir() + "/musictag_440Hz.wv";
    const std::string damaged = corpus_dir() + "/audioscan_win-executable.wv";
    const std::string good_report = good + ": 44100 frames; no checksum errors; MD5 matches the original\n";

    const ProgramRun clean = decode({"--verify", good});
    EXPECT_EQ(clean.status, 0) << describe(clean);
    EXPECT_EQ(clean.out, good_report);
    EXPECT_EQ(clean.err, "");

    // The damaged file fails, and the files after it are still verified; its report stands even
    // with -q.
    for (const bool quiet : {false, true}) {
        std::vector<std::string> args{"--verify", damaged, good};
        if (quiet)
            args.insert(args.begin(), "-q");
        const ProgramRun mixed = decode(args);
        EXPECT_EQ(mixed.status, 1) << describe(mixed);
        EXPECT_EQ(
            quiet ? mixed.out
                  : without_summary(mixed.out,
                                    "2 inputs: 1 verified, 1 failed, 0 with warnings; 2.000 s of audio in "),
            quiet ? "" : good_report);
        EXPECT_EQ(mixed.err,
                  not_whole(damaged, "44100 frames; 1 checksum error (the damaged blocks are muted); "
                                     "truncated: 1.000 of 29.507 s (44100 of 1301277 frames); MD5 not "
                                     "checked (none stored)"));
    }

    const ProgramRun quiet = decode({"--verify", "-q", good});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(Cli, StreamsCutShortAreNotTheWholeOriginal)
{
    fs::path full;
    ASSERT_TRUE(write_stream("tone", make_pcm(2, 2, false, 0, 44100), {"--block", "22050"}, full));
    const Bytes stream = read_bytes(full);
    const std::vector<size_t> blocks = block_offsets(stream);
    ASSERT_EQ(blocks.size(), 2u);
    const struct {
        const char *name;
        size_t size;
        uint64_t frames;
        const char *checks;
    } cases[] = {
        {"between_blocks", blocks[1], 22050,
         "no checksum errors; truncated: 0.500 of 1.000 s (22050 of 44100 frames)"},
        {"inside_block", blocks[1] + (stream.size() - blocks[1]) / 2, 44100,
         "1 checksum error (the damaged blocks are muted)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cut = write_file(std::string(c.name) + ".wv",
                                        Bytes(stream.begin(), stream.begin() + static_cast<long>(c.size)));
        const std::string frames = std::to_string(c.frames) + " frames";
        const std::string checks = std::string("; ") + c.checks + "; MD5 not checked (none stored)";

        const ProgramRun verified = decode({"-q", "--verify", cut});
        EXPECT_EQ(verified.status, 1) << describe(verified);
        EXPECT_EQ(verified.out, "");
        EXPECT_EQ(verified.err, not_whole(cut, frames + checks));

        // The output is kept, as far as it goes.
        const fs::path wav = work / (std::string(c.name) + ".wav");
        const ProgramRun decoded = decode({"-q", cut});
        EXPECT_EQ(decoded.status, 1) << describe(decoded);
        EXPECT_EQ(decoded.err, not_whole(cut.string() + " -> " + wav.string(),
                                         frames + ", 44100 Hz, 2 channels, 16 bits" + checks));
        EXPECT_EQ(read_wav(wav).info.frames, static_cast<sf_count_t>(c.frames));

        const ProgramRun info = decode({"--info", cut});
        EXPECT_EQ(info.status, 0) << describe(info);
        EXPECT_NE(info.out.find("Total samples: 44100\n"), std::string::npos) << info.out;
    }

    // A real file cut where its second block begins; its MD5 was in the part cut off.
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const Bytes real = read_bytes(corpus_dir() + "/musictag_440Hz.wv");
    const fs::path cut = write_file("cut.wv", Bytes(real.begin(), real.begin() + 11934));
    const ProgramRun verified = decode({"--verify", cut});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err,
              not_whole(cut, "22050 frames; no checksum errors; truncated: 0.500 of 1.000 s (22050 of "
                             "44100 frames); MD5 not checked (none stored)"));
}

TEST_F(Cli, ChannelsLeftOutAreReported)
{
    fs::path six;
    ASSERT_TRUE(write_stream("six", make_pcm(6, 2, false, 0, 5000), {"--groups", "2,2,1,1"}, six));
    const std::string checks = "; no checksum errors; 6 channels in the stream, the first 2 decoded; MD5 not "
                               "checked (none stored)";
    const ProgramRun decoded = decode({six});
    EXPECT_EQ(decoded.status, 1) << describe(decoded);
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(decoded.err, not_whole(six.string() + " -> " + (work / "six.wav").string(),
                                     "5000 frames, 44100 Hz, 2 channels, 16 bits" + checks));
    const Wav wav = read_wav(work / "six.wav");
    EXPECT_EQ(wav.info.channels, 2);
    EXPECT_TRUE(wav.data == delivered_bytes(six)) << "the output is kept";

    const ProgramRun verified = decode({"--verify", six});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, not_whole(six, "5000 frames" + checks));

    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string four = corpus_dir() + "/taglib_four_channels.wv";
    const ProgramRun real = decode({"-q", "--verify", four});
    EXPECT_EQ(real.status, 1);
    EXPECT_NE(real.err.find("; 4 channels in the stream, the first 1 decoded;"), std::string::npos)
        << real.err;
}

TEST_F(Cli, StoredMd5IsChecked)
{
    // The MD5 stored is taken of the PCM as delivered, of its bytes xor 0x80 (one-byte samples
    // as signed), or of other audio.
    enum class Digest { delivered, signed_bytes, other };
    const std::vector<std::string> &mono8 = mono8_form.writer_options;
    const struct {
        const char *name;
        int channels;
        int bytes;
        std::vector<std::string> writer_options;
        Digest digest;
        const char *md5_item;
        int status;
    } cases[] = {
        {"stereo16", 2, 2, {}, Digest::delivered, "MD5 matches the original", 0},
        {"stereo16_signed", 2, 2, {}, Digest::signed_bytes, "MD5 MISMATCH", 1},
        {"mono8", 1, 1, mono8, Digest::delivered, "MD5 matches the original", 0},
        {"mono8_signed", 1, 1, mono8, Digest::signed_bytes, "MD5 matches the original", 0},
        {"mono8_other", 1, 1, mono8, Digest::other, "MD5 MISMATCH", 1},
        {"hybrid", 2, 2, {"--hybrid", "768"}, Digest::delivered, "MD5 not checked (hybrid: lossy)", 0},
        {"six",
         6,
         2,
         {"--groups", "2,2,1,1"},
         Digest::delivered,
         "MD5 not checked (only 2 of 6 channels decoded)",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pcm = make_pcm(c.channels, c.bytes, false, 0, 3000);
        fs::path written;
        ASSERT_TRUE(write_stream(c.name, pcm, c.writer_options, written));
        Bytes digested = pcm;
        if (c.digest != Digest::delivered)
            for (uint8_t &byte : digested)
                byte ^= c.digest == Digest::signed_bytes ? 0x80 : 0x01;
        Bytes stream = read_bytes(written);
        const Bytes block = md5_block(stream, md5_of(digested));
        stream.insert(stream.end(), block.begin(), block.end());
        const fs::path path = write_file(std::string(c.name) + ".wv", stream);

        const ProgramRun verified = decode({"--verify", path});
        EXPECT_EQ(verified.status, c.status) << describe(verified);
        const std::string report = verified.out + verified.err;
        EXPECT_NE(report.find(std::string("; ") + c.md5_item + "\n"), std::string::npos) << report;
    }

    // The writer's own MD5 of its input, in either place, for each sample form.
    for (const WrittenForm &form : {mono8_form, joint16_form, shifted24_form, mono32_form, float_form}) {
        for (const char *place : {"--md5", "--md5-block"}) {
            SCOPED_TRACE(std::string(form.name) + " " + place);
            std::vector<std::string> options = form.writer_options;
            options.push_back(place);
            fs::path written;
            ASSERT_TRUE(write_stream(form.name,
                                     make_pcm(form.channels, form.bytes, form.is_float, form.shift, 3000),
                                     options, written));
            const ProgramRun verified = decode({"--verify", written});
            EXPECT_EQ(verified.status, 0) << describe(verified);
            EXPECT_EQ(verified.out,
                      written.string() + ": 3000 frames; no checksum errors; MD5 matches the original\n");
        }
    }

    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string real = corpus_dir() + "/musictag_440Hz.wv";
    const ProgramRun clean = decode({"--verify", real});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, real + ": 44100 frames; no checksum errors; MD5 matches the original\n");
    // One byte changed inside the first block's audio.
    Bytes changed = read_bytes(real);
    changed[block_offsets(changed)[1] / 2] ^= 0x10;
    const fs::path damaged = write_file("changed.wv", changed);
    const ProgramRun failed = decode({"--verify", damaged});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(
        failed.err,
        not_whole(damaged, "44100 frames; 1 checksum error (the damaged blocks are muted); MD5 MISMATCH"));
}
