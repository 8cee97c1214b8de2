// talvern-decode where an output cannot be written: an unwritable folder, a write that fails
// midway, an interruption; none leaves a file behind.
#include "decode_fixture.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST_F(Cli, UnwritableFolderLeavesNothing)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const fs::path locked = work / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    RunSetup without_override;
    without_override.without_dac_override = true;
    const ProgramRun refused = decode({"-d", locked, input}, without_override);
    if (refused.status == CANNOT_DROP_PRIVILEGE)
        GTEST_SKIP() << "running as root without the right to drop CAP_DAC_OVERRIDE";
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "talvern-decode: " + input.string() + ": cannot create a file in " +
                               locked.string() + ": Permission denied\n");
    EXPECT_TRUE(listing(locked).empty());
}

TEST_F(Cli, WriteFailureMidwayRemovesThePartialFile)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    // The outputs take 176 KiB; the limit stops them after the header, inside the audio.
    RunSetup small_files;
    small_files.file_size = 64 * 1024;
    for (const char *kind : {"sample.wav", "sample.raw"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> args{input};
        if (std::string(kind) == "sample.raw")
            args.insert(args.begin(), "--raw");
        const ProgramRun failed = decode(args, small_files);
        EXPECT_EQ(failed.status, 1) << describe(failed);
        EXPECT_EQ(failed.err, "talvern-decode: " + input.string() + ": cannot write " +
                                  (work / kind).string() + ": File too large\n");
        EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wv"}));
    }
}

TEST_F(Cli, InterruptionRemovesTheTemporaryFile)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes stream = read_bytes(input);
    // The input comes through a FIFO, so the decoding waits, mid-stream, for bytes that never come.
    const fs::path live = make_fifo("live.wv");
    // Ended when a check below gives up while it still waits.
    StartedProgram program(words_of(TALVERN_DECODE, {live}), captured());

    // The program reads its input once: its look at the format and the decoding share the bytes.
    const int feed = open_when_read(live, program.pid);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, stream.data(), stream.size() / 2), static_cast<ssize_t>(stream.size() / 2));

    bool temporary_seen = false;
    for (int tries = 0; tries < 10000 && !temporary_seen; ++tries, usleep(1000))
        for (const std::string &name : listing(work))
            temporary_seen = temporary_seen || name.rfind(".live.wav.", 0) == 0;
    EXPECT_TRUE(temporary_seen) << "the output is written under a temporary name";
    kill(program.pid, SIGTERM);
    close(feed);
    const ProgramRun interrupted = program.finish();
    EXPECT_EQ(interrupted.status, 128 + SIGTERM) << describe(interrupted);
    EXPECT_EQ(listing(work), (std::set<std::string>{"live.wv", "sample.wv"}));
}
