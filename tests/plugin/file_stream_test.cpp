// The host file stream over a pipe that hands over one byte per read: a short count is the end
// of data for the codec, so every read must deliver the whole count while data lasts.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streams.h"
#include "test_support.h"
#include "wavpack_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A pipe whose writer puts in one byte at a time and waits until the reader has taken it, so
// that every read at the other end finds exactly one byte.
class TricklingPipe {
  public:
    explicit TricklingPipe(Bytes bytes)
    {
        if (pipe(fds_) != 0)
            ADD_FAILURE() << "no pipe";
        writer_ = std::thread([this, bytes = std::move(bytes)] {
            for (uint8_t byte : bytes) {
                int pending = 1;
                while (!stop_ && ioctl(fds_[0], FIONREAD, &pending) == 0 && pending > 0)
                    std::this_thread::yield();
                if (stop_ || write(fds_[1], &byte, 1) != 1)
                    break;
            }
            close(fds_[1]);
        });
    }

    ~TricklingPipe()
    {
        stop_ = true;
        writer_.join();
        close(fds_[0]);
    }

    // The reading end as a path a file stream opens.
    std::string path() const { return "/dev/fd/" + std::to_string(fds_[0]); }

  private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

Bytes counting_bytes(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return bytes;
}

} // namespace

TEST(FileStream, PipeOfOneBytePerReadDeliversWholeCounts)
{
    const Bytes bytes = counting_bytes(5000);
    TricklingPipe pipe(bytes);
    TalvernFileStream stream(pipe.path().c_str());
    ASSERT_TRUE(stream.IsOpen());

    Bytes read;
    for (unsigned long count : {1ul, 31ul, 32ul, 1000ul, 4096ul}) {
        Bytes piece(count);
        const unsigned long got = stream.ReadBytes(count, piece.data());
        if (read.size() + count <= bytes.size())
            EXPECT_EQ(got, count) << "a read of " << count << " after " << read.size() << " bytes";
        else
            EXPECT_EQ(got, bytes.size() - read.size()) << "the last read gives what is left";
        read.insert(read.end(), piece.begin(), piece.begin() + static_cast<long>(got));
    }
    EXPECT_EQ(read, bytes);
    unsigned char more = 0;
    EXPECT_EQ(stream.ReadBytes(1, &more), 0u);
}

// Header search, sub-blocks and the streamed bitstreams of blocks over 1024 bytes all read
// through the pipe, and the codec delivers what it delivers from memory.
TEST(FileStream, CodecReadsThePipeAsItReadsMemory)
{
    wvw::StreamPlan plan = wvw::demo_plan();
    plan.block_frames = {1500};
    std::vector<int32_t> pcm = wvw::demo_pcm();
    pcm.resize(2 * 4000);
    const wvw::WrittenStream written = wvw::write_stream(pcm, plan);
    ASSERT_EQ(written.error, "");
    ASSERT_GT(written.blocks[0].bitstream_size, 1024u);

    WavpackPlugin &plugin = loaded_plugin();
    TalvernAudioCodec *codec = plugin.CreateCodec();
    TricklingPipe pipe(written.bytes);
    TalvernFileStream stream(pipe.path().c_str());
    ASSERT_TRUE(codec->SetInputStream(&stream));
    EXPECT_TRUE(read_all_bytes(codec, 4096) == wvw::host_pcm(pcm, 2));
    plugin.DestroyCodec(codec);
}
