// The bit reader over a payload in memory and streamed from the input: bit order, the
// all-ones behaviour once data runs out, and what each refill asks of the input.
#include <vector>

#include <gtest/gtest.h>

#include "streams.h"
#include "wavpack.h"

namespace {

// A memory stream that records the size of every request.
class RecordingStream : public TalvernMemoryStream {
  public:
    using TalvernMemoryStream::TalvernMemoryStream;

    unsigned long ReadBytes(unsigned long count, void *destination) override
    {
        requests.push_back(count);
        return TalvernMemoryStream::ReadBytes(count, destination);
    }

    std::vector<unsigned long> requests;
};

} // namespace

TEST(BitReader, MemoryModeBitOrderAndExhaustion)
{
    unsigned char payload[] = {0xB4, 0x01};
    bs reader;
    bs_open_read(&reader, payload, payload + 2, nullptr, 0);
    EXPECT_NE(reader.cursor, nullptr) << "an opened reader counts as open";
    EXPECT_EQ(reader.refill, bs_refill);

    EXPECT_EQ(bs_read_bits(&reader, 0), 0u);
    EXPECT_EQ(reader.pending_bits, 0);
    EXPECT_EQ(bs_read_bits(&reader, 3), 4u);
    EXPECT_EQ(bs_read_bits(&reader, 7), 54u);
    EXPECT_EQ(reader.pending_bits, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(bs_read_bit(&reader), 0u) << i;
    EXPECT_EQ(reader.error, 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(bs_read_bit(&reader), 1u) << i;
    EXPECT_EQ(reader.error, 1);
    EXPECT_EQ(payload[0], 0xFF) << "the used-up payload is overwritten with ones";
    EXPECT_EQ(bs_read_bits(&reader, 31), 0x7FFFFFFFu);
}

TEST(BitReader, MemoryModeOneZeroByte)
{
    unsigned char payload[] = {0x00};
    bs reader;
    bs_open_read(&reader, payload, payload + 1, nullptr, 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bs_read_bit(&reader), 0u) << i;
    EXPECT_EQ(reader.error, 0);
    EXPECT_EQ(bs_read_bit(&reader), 1u);
    EXPECT_EQ(reader.error, 1);
}

// Four bytes are loaded while 35 bits are held; the top 4 stay pending.
TEST(BitReader, ReadBits31WithThreePending)
{
    unsigned char payload[] = {0xA5, 0x3C, 0x96, 0xE1, 0x7B};
    bs reader;
    bs_open_read(&reader, payload, payload + 5, nullptr, 0);
    EXPECT_EQ(bs_read_bits(&reader, 5), 0x05u);
    EXPECT_EQ(reader.pending_bits, 3);
    // Bits from bit 5 of byte 0 onward: 0x7BE1963CA5 >> 5.
    const uint64_t all = 0x7BE1963CA5ull >> 5;
    EXPECT_EQ(bs_read_bits(&reader, 31), static_cast<uint32_t>(all & 0x7FFFFFFF));
    EXPECT_EQ(reader.pending_bits, 4);
    EXPECT_EQ(reader.bit_buffer, static_cast<uint32_t>(all >> 31));
    EXPECT_EQ(reader.cursor, payload + 4);
}

TEST(BitReader, PeekThenSkip)
{
    unsigned char payload[] = {0xF0, 0x0F};
    bs reader;
    bs_open_read(&reader, payload, payload + 2, nullptr, 0);
    EXPECT_EQ(bs_read_bits(&reader, 4), 0x0u);
    EXPECT_EQ(bs_peek_byte(&reader), 0xFFu);
    EXPECT_EQ(reader.pending_bits, 12);
    EXPECT_EQ(bs_peek_byte(&reader), 0xFFu) << "peeking consumes nothing";
    bs_skip_bits(&reader, 8);
    EXPECT_EQ(bs_read_bits(&reader, 4), 0x0u);
    EXPECT_EQ(reader.error, 0);
}

TEST(BitReader, StreamingWithNothingToTake)
{
    RecordingStream input(std::vector<uint8_t>(16, 0x00));
    unsigned char window[1024] = {};
    bs reader;
    bs_open_read(&reader, window, window + sizeof window, &input, 0);
    EXPECT_EQ(bs_read_bit(&reader), 1u);
    EXPECT_EQ(reader.error, 1);
    EXPECT_EQ(window[0], 0xFF);
    EXPECT_EQ(window[1023], 0xFF);
    EXPECT_TRUE(input.requests.empty());
}

struct StreamingCase {
    const char *name;
    size_t input_bytes;
    unsigned long max_chunk;
    uint32_t file_bytes;
    std::vector<unsigned long> requests; // the first requests to the input, in order
};

// Each refill asks for at most what the previous one delivered and never for more than is
// left; the reader takes exactly file_bytes from the input and leaves the rest there.
TEST(BitReader, StreamingRefills)
{
    const StreamingCase cases[] = {
        {"1500 bytes", 2000, 0, 1500, {1024, 476}},
        {"input caps reads at 100", 2000, 100, 1500, {1024, 100, 100, 100, 100, 100}},
        {"input ends early", 600, 0, 1500, {1024, 600}},
    };
    for (const StreamingCase &c : cases) {
        std::vector<uint8_t> bytes(c.input_bytes);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        RecordingStream input(bytes, c.max_chunk);
        unsigned char window[1024];
        bs reader;
        bs_open_read(&reader, window, window + sizeof window, &input, c.file_bytes);

        size_t delivered = c.input_bytes < c.file_bytes ? c.input_bytes : c.file_bytes;
        for (size_t i = 0; i < delivered; ++i)
            ASSERT_EQ(bs_read_bits(&reader, 8), bytes[i]) << c.name << " byte " << i;
        EXPECT_EQ(reader.error, 0) << c.name;
        EXPECT_EQ(bs_read_bits(&reader, 8), 0xFFu) << c.name;
        EXPECT_EQ(reader.error, 1) << c.name;

        ASSERT_GE(input.requests.size(), c.requests.size()) << c.name;
        for (size_t i = 0; i < c.requests.size(); ++i)
            EXPECT_EQ(input.requests[i], c.requests[i]) << c.name << " request " << i;
        for (size_t i = 1; i < input.requests.size(); ++i)
            EXPECT_LE(input.requests[i], input.requests[i - 1]) << c.name;
        EXPECT_EQ(input.GetPosition(), delivered) << c.name;
        EXPECT_EQ(reader.file_bytes_left, c.file_bytes - delivered) << c.name;
    }
}

// The 1500-byte case in detail: the third refill fills the 476-byte window with ones.
TEST(BitReader, StreamingExhaustionFillsTheLastWindow)
{
    RecordingStream input(std::vector<uint8_t>(1500, 0x00));
    unsigned char window[1024];
    bs reader;
    bs_open_read(&reader, window, window + sizeof window, &input, 1500);
    for (int i = 0; i < 1500; ++i)
        bs_read_bits(&reader, 8);
    EXPECT_EQ(reader.buf_end - reader.buf_start, 476);
    EXPECT_EQ(bs_read_bit(&reader), 1u);
    EXPECT_EQ(reader.error, 1);
    EXPECT_EQ(reader.buf_end - reader.buf_start, 476);
    for (int i = 0; i < 476; ++i)
        EXPECT_EQ(window[i], 0xFF) << i;
    EXPECT_EQ(input.requests, (std::vector<unsigned long>{1024, 476}));
}
