// The streams talvern-decode reads its inputs through: a descriptor read front to back, and the
// replay that lets the decoder's look at a stream and the codec's binding share one pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "streams.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes counting_bytes(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Reads the stream in pieces of the given sizes, used in turn, until a short read.
Bytes read_in_pieces(TalvernStream &stream, const std::vector<unsigned long> &sizes, size_t &short_reads)
{
    Bytes all;
    short_reads = 0;
    for (size_t turn = 0;; ++turn) {
        const unsigned long size = sizes[turn % sizes.size()];
        Bytes piece(size);
        const unsigned long got = stream.ReadBytes(size, piece.data());
        all.insert(all.end(), piece.begin(), piece.begin() + static_cast<long>(got));
        if (got < size) {
            ++short_reads;
            return all;
        }
    }
}

// A pipe whose writer hands over the bytes one write(2) of one byte at a time, so that reads
// find one byte waiting, or a few.
struct TricklePipe {
    int read_end = -1;
    std::thread writer;

    explicit TricklePipe(const Bytes &bytes)
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        read_end = ends[0];
        writer = std::thread([bytes, fd = ends[1]] {
            for (const uint8_t byte : bytes)
                if (write(fd, &byte, 1) != 1)
                    break;
            close(fd);
        });
    }
    ~TricklePipe()
    {
        if (read_end >= 0)
            close(read_end);
        if (writer.joinable())
            writer.join();
    }
};

} // namespace

TEST(InputStreams, DescriptorStreamDeliversWholeRequestsFromATricklingPipe)
{
    const Bytes bytes = counting_bytes(200000);
    TricklePipe pipe(bytes);
    ASSERT_GE(pipe.read_end, 0);
    TalvernDescriptorStream stream(dup(pipe.read_end), true);
    size_t short_reads = 0;
    EXPECT_TRUE(read_in_pieces(stream, {1, 32, 1000, 70000}, short_reads) == bytes);
    EXPECT_EQ(short_reads, 1u) << "only the read that meets the end is short";
    EXPECT_EQ(stream.GetPosition(), bytes.size());
    EXPECT_EQ(stream.GetSize(), 0u) << "a pipe has no size";
    EXPECT_EQ(stream.error(), 0);
}

TEST(InputStreams, DescriptorStreamKeepsAFailedRead)
{
    const int folder = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    TalvernDescriptorStream stream(folder, true);
    unsigned char byte;
    EXPECT_EQ(stream.ReadBytes(1, &byte), 0u);
    EXPECT_EQ(stream.error(), EISDIR);
}

TEST(InputStreams, ReplayServesTheKeptBytesAgainThenReadsOn)
{
    const Bytes bytes = counting_bytes(5000);
    const struct {
        unsigned long source_chunk; // 1: a source that delivers one byte per read
        unsigned long first_pass;   // bytes read before the replay
        size_t limit;
        bool replays;
    } cases[] = {
        {1, 1234, 4096, true}, {0, 1234, 4096, true},  {7, 0, 4096, true},
        {1, 4096, 4096, true}, {1, 4097, 4096, false}, {3, 5000, 4096, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.source_chunk << ", first pass " << c.first_pass);
        TalvernMemoryStream source(bytes, c.source_chunk);
        TalvernReplayStream replay(source, c.limit);
        Bytes first(c.first_pass);
        ASSERT_EQ(replay.ReadBytes(c.first_pass, first.data()), c.first_pass);
        EXPECT_TRUE(first == Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.first_pass)));
        EXPECT_EQ(replay.overflowed(), !c.replays);
        const size_t kept = std::min<size_t>(c.first_pass, c.limit);
        EXPECT_TRUE(replay.kept() == Bytes(bytes.begin(), bytes.begin() + static_cast<long>(kept)))
            << "the kept bytes are what was read, up to the limit";
        ASSERT_EQ(replay.replay(), c.replays);
        if (!c.replays)
            continue;
        EXPECT_FALSE(replay.replay()) << "one replay only";
        size_t short_reads = 0;
        EXPECT_TRUE(read_in_pieces(replay, {1, 100, 999}, short_reads) == bytes);
        EXPECT_EQ(short_reads, 1u);
    }
}

// The decoder's own open and then the codec's binding through one replay of a pipe that gives
// one byte per read: the codec delivers every byte it delivers from the whole file.
TEST(InputStreams, CodecBoundThroughAReplayDeliversTheWholeStream)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    Bytes file;
    ASSERT_TRUE(read_whole_file((corpus_dir() + "/musictag_440Hz.wv").c_str(), file));
    WavpackPlugin &plugin = loaded_plugin();
    TalvernAudioCodec *codec = plugin.CreateCodec();

    TalvernMemoryStream whole(file);
    ASSERT_TRUE(codec->SetInputStream(&whole));
    const Bytes expected = read_all_bytes(codec, 4096);

    TalvernMemoryStream source(file, 1);
    TalvernReplayStream replay(source, 1 << 20);
    char message[80];
    WavpackContext *context = plugin.OpenFileInput(&replay, message);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(plugin.GetNumSamples(context), 44100u);
    ASSERT_TRUE(replay.replay());
    ASSERT_TRUE(codec->SetInputStream(&replay));
    EXPECT_TRUE(read_all_bytes(codec, 4096) == expected);
    EXPECT_EQ(plugin.GetNumErrors(context), 0);
    EXPECT_EQ(replay.GetPosition(), file.size());
    plugin.DestroyCodec(codec);
}
