// talvern-decode's inputs: a missing one fails while the others are done, and a pipe or a FIFO,
// read once, gives the same bytes and report as the file.
#include "decode_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "stream_bytes.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The text with every occurrence of from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What a read-once input adds to a report: tags lie after the audio, so it cannot carry them.
enum class TagsNote { none, info, decode };

std::string tags_note_out(TagsNote note)
{
    return note == TagsNote::info ? "Tags: not read (they lie after the audio, and the input is read once)\n"
                                  : "";
}

std::string tags_note_err(TagsNote note, const std::string &input)
{
    return note == TagsNote::decode
               ? "talvern-decode: " + input +
                     ": tags were not carried: they lie after the audio, and the input is read once\n"
               : "";
}

// The stream without what follows its last block (an APEv2 tag, say), so that a file and a
// read-once input give the same output.
Bytes blocks_only(const Bytes &stream)
{
    const std::vector<stream_bytes::BlockSpan> blocks = stream_bytes::blocks(stream);
    const size_t end = blocks.empty() ? 0 : std::min(blocks.back().end(), stream.size());
    return Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
}

} // namespace

TEST_F(Cli, MissingInputFailsAndTheOthersAreStillDone)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const fs::path missing = work / "missing.wv";

    const ProgramRun mixed = decode({"-q", missing, input, work});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "talvern-decode: " + missing.string() +
                             ": cannot read: No such file or directory\n"
                             "talvern-decode: " +
                             work.string() + ": cannot read: it is a folder\n");
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wav", "sample.wv"}));
    EXPECT_EQ(read_wav(work / "sample.wav").data, delivered_bytes(input));
}

TEST_F(Cli, PipedInputGivesTheSameBytesAndReportAsTheFile)
{
    std::vector<fs::path> inputs;
    fs::path written;
    ASSERT_TRUE(write_stream("written", make_pcm(2, 2, false, 0, 50000), {"--block", "4000"}, written));
    inputs.push_back(written);
    if (!corpus_dir().empty()) {
        // Its APEv2 tag, which a file carries and a read-once input cannot, is left out.
        inputs.push_back(write_file("musictag_440Hz.wv",
                                    blocks_only(read_bytes(fs::path(corpus_dir()) / "musictag_440Hz.wv"))));
    }
    for (const fs::path &input : inputs) {
        SCOPED_TRACE(input);
        const Bytes stream = read_bytes(input);
        const struct {
            std::vector<std::string> file_args;
            std::vector<std::string> piped_args;
            const char *piped_name;
            TagsNote note;
        } cases[] = {
            {{"-o", "-", input}, {"-o", "-", "-"}, "standard input", TagsNote::decode},
            {{"--raw", "-o", "-", input}, {"--raw", "-o", "-", "-"}, "standard input", TagsNote::none},
            {{"--verify", input}, {"--verify", "-"}, "standard input", TagsNote::none},
            {{"--verify", input}, {"--verify", "/dev/stdin"}, "/dev/stdin", TagsNote::none},
            {{"--info", input}, {"--info", "-"}, "standard input", TagsNote::info},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.piped_args[c.piped_args.size() - 2]);
            const ProgramRun from_file = decode(c.file_args);
            const ProgramRun piped = decode_piped(c.piped_args, stream);
            EXPECT_EQ(piped.status, 0) << describe(piped);
            EXPECT_EQ(from_file.status, 0) << describe(from_file);
            EXPECT_FALSE(from_file.out.empty());
            EXPECT_EQ(piped.out,
                      replaced(from_file.out, input.string(), c.piped_name) + tags_note_out(c.note));
            EXPECT_EQ(piped.err, tags_note_err(c.note, c.piped_name) +
                                     replaced(from_file.err, input.string(), c.piped_name));
        }
    }
}

TEST_F(Cli, FifoInputIsReadOnceToItsEnd)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes stream = read_bytes(input);
    const fs::path fifo = make_fifo("fifo.wv");
    const struct {
        std::vector<std::string> file_args;
        std::vector<std::string> fifo_args;
        TagsNote note;
    } cases[] = {
        {{"--verify", input}, {"--verify", fifo}, TagsNote::none},
        {{"--info", input}, {"--info", fifo}, TagsNote::info},
        {{"-o", work / "file.wav", input}, {"-o", work / "fifo.wav", fifo}, TagsNote::decode},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fifo_args[0]);
        const ProgramRun from_file = decode(c.file_args);
        StartedProgram program(words_of(TALVERN_DECODE, c.fifo_args), captured());
        const int feed = open_when_read(fifo, program.pid);
        ASSERT_GE(feed, 0);
        // --info stops reading early: the rest of the write then fails, as for a pipe.
        (void)!write(feed, stream.data(), stream.size());
        close(feed);
        const ProgramRun from_fifo = program.finish();
        EXPECT_EQ(from_fifo.status, 0) << describe(from_fifo);
        EXPECT_EQ(from_fifo.out,
                  replaced(replaced(from_file.out, input.string(), fifo.string()), "file.wav", "fifo.wav") +
                      tags_note_out(c.note));
        EXPECT_EQ(from_fifo.err, tags_note_err(c.note, fifo.string()));
    }
    EXPECT_TRUE(read_bytes(work / "fifo.wav") == read_bytes(work / "file.wav"));
}
