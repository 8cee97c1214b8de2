// Delivery of frames across blocks and of PCM bytes through the codec's stream face, on
// streams built here block by block: gaps, overlaps, damaged blocks, multichannel groups,
// checksums, and the buffering of the bytes a host did not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streams.h"
#include "test_support.h"

namespace {

// Header flag bits and sub-block ids of the WavPack 4 format.
constexpr uint32_t MONO_FLAG = 0x4;
constexpr uint32_t FLOAT_DATA = 0x80;
constexpr uint32_t INITIAL_BLOCK = 0x800;
constexpr uint32_t FINAL_BLOCK = 0x1000;
constexpr int SHIFT_LSB = 13;
constexpr int MAG_LSB = 18;
constexpr uint32_t SRATE_44100 = 9u << 23;
constexpr uint8_t ID_LARGE = 0x80;
constexpr uint8_t ID_FLOAT_INFO = 0x8;
constexpr uint8_t ID_WV_BITSTREAM = 0xA;
constexpr uint8_t ID_CHANNEL_INFO = 0xD;
constexpr uint32_t NO_TOTAL = 0xFFFFFFFF;

// Bits, least significant first within each byte.
class BitWriter {
  public:
    void bit(uint32_t b)
    {
        if (count_ % 8 == 0)
            bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>((b & 1) << (count_ % 8));
        ++count_;
    }
    void bits(uint64_t value, int n)
    {
        for (int i = 0; i < n; ++i)
            bit(static_cast<uint32_t>(value >> i));
    }
    void ones(uint64_t n)
    {
        for (uint64_t i = 0; i < n; ++i)
            bit(1);
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t count_ = 0;
};

int bit_length(uint64_t v)
{
    int n = 0;
    for (; v; v >>= 1)
        ++n;
    return n;
}

// Lossless residual coder: the running medians, ones counts with their holds, zero runs and
// bounded codes, from a cleared entropy state, so that a block without decorrelation passes
// decodes to exactly the given values.
class ResidualWriter {
  public:
    explicit ResidualWriter(int channels) : channels_(channels) {}

    std::vector<uint8_t> encode(const std::vector<int32_t> &values)
    {
        const size_t n = values.size();
        for (size_t w = 0; w < n; ++w) {
            const int ch = channels_ == 1 ? 0 : static_cast<int>(w & 1);
            if (median_[0][0] < 2 && median_[0][1] < 2 && !hold_zero_ && !hold_one_) {
                if (zero_run_) {
                    if (--zero_run_)
                        continue;
                } else {
                    uint64_t run = 0;
                    while (w + run < n && values[w + run] == 0)
                        ++run;
                    count_code(run);
                    zero_run_ = run;
                    if (run) {
                        std::memset(median_, 0, sizeof median_);
                        continue;
                    }
                }
            }
            value(values, w, ch);
        }
        return out_.bytes();
    }

  private:
    uint32_t step(int k, int ch) const { return (median_[k][ch] >> 4) + 1; }

    uint32_t magnitude(int32_t v) const
    {
        return v < 0 ? ~static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    }

    uint64_t ones_count(uint32_t m, int ch) const
    {
        if (m < step(0, ch))
            return 0;
        m -= step(0, ch);
        if (m < step(1, ch))
            return 1;
        m -= step(1, ch);
        return 2 + m / step(2, ch);
    }

    void update_medians(uint64_t u, int ch)
    {
        uint32_t *m0 = &median_[0][ch], *m1 = &median_[1][ch], *m2 = &median_[2][ch];
        if (u == 0) {
            *m0 -= 2 * ((*m0 + 126) >> 7);
            return;
        }
        *m0 += 5 * ((*m0 + 128) >> 7);
        if (u == 1) {
            *m1 -= 2 * ((*m1 + 62) >> 6);
            return;
        }
        *m1 += 5 * ((*m1 + 64) >> 6);
        if (u == 2)
            *m2 -= 2 * ((*m2 + 30) >> 5);
        else
            *m2 += 5 * ((*m2 + 32) >> 5);
    }

    void count_code(uint64_t number)
    {
        if (number < 2) {
            out_.ones(number);
            out_.bit(0);
            return;
        }
        const int c = bit_length(number);
        out_.ones(static_cast<uint64_t>(c));
        out_.bit(0);
        out_.bits(number - (uint64_t{1} << (c - 1)), c - 1);
    }

    void bounded_code(uint32_t x, uint32_t maxcode)
    {
        const int n = bit_length(maxcode);
        if (n == 0)
            return;
        const uint64_t extras = ((uint64_t{1} << n) - 1) - maxcode;
        if (x < extras) {
            out_.bits(x, n - 1);
            return;
        }
        const uint64_t shifted = x + extras;
        out_.bits(shifted >> 1, n - 1);
        out_.bit(static_cast<uint32_t>(shifted & 1));
    }

    // One value through a ones count; an odd count announces that the next value's count is
    // not 0, an even one that it is.
    void value(const std::vector<int32_t> &values, size_t w, int ch)
    {
        const uint32_t m = magnitude(values[w]);
        const uint64_t u = ones_count(m, ch);
        uint64_t low = 0;
        if (u >= 1)
            low += step(0, ch);
        if (u >= 2)
            low += step(1, ch);
        if (u >= 3)
            low += (u - 2) * step(2, ch);
        const uint32_t width = u == 0 ? step(0, ch) : u == 1 ? step(1, ch) : step(2, ch);
        const bool forced = hold_zero_;
        const uint64_t carried = hold_one_;
        update_medians(u, ch);

        if (forced) {
            hold_zero_ = false;
        } else {
            bool next_counts = false;
            if (w + 1 < values.size()) {
                const int next_ch = channels_ == 1 ? 0 : static_cast<int>((w + 1) & 1);
                next_counts = ones_count(magnitude(values[w + 1]), next_ch) > 0;
            }
            const uint64_t t = 2 * (u - carried) + (next_counts ? 1 : 0);
            if (t < 16) {
                out_.ones(t);
                out_.bit(0);
            } else {
                out_.ones(16);
                out_.bit(0);
                count_code(t - 16);
            }
            hold_one_ = next_counts;
            hold_zero_ = !next_counts;
        }
        bounded_code(static_cast<uint32_t>(m - low), width - 1);
        out_.bit(values[w] < 0 ? 1 : 0);
    }

    int channels_;
    uint32_t median_[3][2] = {};
    bool hold_one_ = false;
    bool hold_zero_ = false;
    uint64_t zero_run_ = 0;
    BitWriter out_;
};

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One sub-block: id, size in 16-bit words (three bytes with ID_LARGE), payload padded to even.
void put_sub_block(std::vector<uint8_t> &out, uint8_t id, std::vector<uint8_t> payload)
{
    if (payload.size() % 2)
        payload.push_back(0);
    const size_t words = payload.size() / 2;
    if (words > 255) {
        out.push_back(id | ID_LARGE);
        out.push_back(static_cast<uint8_t>(words));
        out.push_back(static_cast<uint8_t>(words >> 8));
        out.push_back(static_cast<uint8_t>(words >> 16));
    } else {
        out.push_back(id);
        out.push_back(static_cast<uint8_t>(words));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

struct Block {
    uint32_t index = 0;
    std::vector<int32_t> samples = {}; // interleaved, left first
    int channels = 2;
    int bytes = 2;
    uint32_t total = NO_TOTAL;
    uint32_t group = INITIAL_BLOCK | FINAL_BLOCK;
    int shift = 0;
    uint32_t format = 0; // FLOAT_DATA or further header flags
    bool bad_crc = false;
    std::vector<uint8_t> extra = {}; // sub-blocks ahead of the bitstream
};

// The block's checksum as the decoder accumulates it, from all ones.
uint32_t checksum(const Block &b)
{
    uint32_t crc = 0xFFFFFFFF;
    for (int32_t v : b.samples)
        crc = crc * 3 + static_cast<uint32_t>(v);
    return crc;
}

std::vector<uint8_t> block(const Block &b)
{
    uint64_t largest = 0;
    for (int32_t v : b.samples)
        largest = std::max(largest, static_cast<uint64_t>(v < 0 ? -int64_t{v} : int64_t{v}));
    const uint32_t mag = static_cast<uint32_t>(std::min(bit_length(largest), 31));
    const uint32_t frames = static_cast<uint32_t>(b.samples.size() / static_cast<size_t>(b.channels));

    std::vector<uint8_t> body = b.extra;
    put_sub_block(body, ID_WV_BITSTREAM, ResidualWriter(b.channels).encode(b.samples));

    std::vector<uint8_t> out = {'w', 'v', 'p', 'k'};
    put32(out, static_cast<uint32_t>(body.size() + 24));
    out.push_back(0x07); // version 0x407
    out.push_back(0x04);
    out.push_back(0);
    out.push_back(0);
    put32(out, b.total);
    put32(out, b.index);
    put32(out, frames);
    put32(out, static_cast<uint32_t>(b.bytes - 1) | (b.channels == 1 ? MONO_FLAG : 0) | b.group | b.format |
                   static_cast<uint32_t>(b.shift) << SHIFT_LSB | mag << MAG_LSB | SRATE_44100);
    put32(out, checksum(b) ^ (b.bad_crc ? 1u : 0u));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> stream(const std::vector<Block> &blocks)
{
    std::vector<uint8_t> out;
    for (const Block &b : blocks) {
        const std::vector<uint8_t> bytes = block(b);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

std::vector<uint8_t> channel_info(uint8_t channels)
{
    std::vector<uint8_t> out;
    put_sub_block(out, ID_CHANNEL_INFO, {channels});
    return out;
}

// A sub-block with an id that no reader takes and that is not optional: the block's setup fails.
const std::vector<uint8_t> rejected_sub_block = {0x0E, 0x01, 0x00, 0x00};

// Distinct non-zero values, so that no gap or muted frame can pass for them.
std::vector<int32_t> ramp(size_t count, int32_t start, int32_t step = 1)
{
    std::vector<int32_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = start + static_cast<int32_t>(i) * step;
    return out;
}

std::vector<int32_t> concat(std::vector<std::vector<int32_t>> parts)
{
    std::vector<int32_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<int32_t> zeros(size_t count)
{
    return std::vector<int32_t>(count, 0);
}

std::vector<uint8_t> le16(const std::vector<int32_t> &samples)
{
    std::vector<uint8_t> out;
    for (int32_t v : samples) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
    }
    return out;
}

// The decoder's exported functions on the process's one context, as a host without the codec
// layer would use them.
struct Decoder {
    explicit Decoder(const std::vector<uint8_t> &bytes) : input(bytes)
    {
        char error[80] = {};
        context = loaded_plugin().OpenFileInput(&input, error);
        EXPECT_NE(context, nullptr) << error;
    }

    // Asks for frames of the given width; checks that nothing is written past frames x width.
    std::vector<int32_t> unpack(uint32_t frames, uint32_t width, uint32_t *delivered)
    {
        std::vector<int32_t> buffer(size_t{frames} * width + 16, 0x5A5A5A5A);
        *delivered = loaded_plugin().UnpackSamples(context, buffer.data(), frames);
        for (size_t i = size_t{frames} * width; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0x5A5A5A5A) << "written past the request at word " << i;
        buffer.resize(size_t{*delivered} * width);
        return buffer;
    }

    // Everything that is left, in requests of the given size, until a call returns 0.
    std::vector<int32_t> unpack_all(uint32_t request, uint32_t width)
    {
        std::vector<int32_t> out;
        for (uint32_t delivered = 1; delivered;) {
            const std::vector<int32_t> part = unpack(request, width, &delivered);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    int errors() const { return loaded_plugin().GetNumErrors(context); }
    uint32_t sample_index() const { return loaded_plugin().GetSampleIndex(context); }

    TalvernMemoryStream input;
    WavpackContext *context = nullptr;
};

// A codec bound as a host binds it.
struct BoundCodec {
    explicit BoundCodec(const std::vector<uint8_t> &bytes)
        : input(bytes), codec(loaded_plugin().CreateCodec())
    {
        EXPECT_TRUE(codec->SetInputStream(&input));
    }
    ~BoundCodec() { loaded_plugin().DestroyCodec(codec); }
    BoundCodec(const BoundCodec &) = delete;
    BoundCodec &operator=(const BoundCodec &) = delete;

    std::vector<uint8_t> read(unsigned long count)
    {
        std::vector<uint8_t> out(count);
        out.resize(static_cast<TalvernStream *>(codec)->ReadBytes(count, out.data()));
        return out;
    }

    std::vector<uint8_t> read_all(unsigned long piece)
    {
        std::vector<uint8_t> out;
        for (;;) {
            const std::vector<uint8_t> part = read(piece);
            out.insert(out.end(), part.begin(), part.end());
            if (part.size() < piece)
                return out;
        }
    }

    TalvernMemoryStream input;
    TalvernAudioCodec *codec;
};

// The decoder's context address, which every open returns, for queries after a codec's open.
WavpackContext *context_of_next_open()
{
    static const std::vector<uint8_t> tiny = stream({{.samples = ramp(2, 1)}});
    TalvernMemoryStream input(tiny);
    char error[80];
    return loaded_plugin().OpenFileInput(&input, error);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Frames across blocks

TEST(Delivery, ZeroFrameRequestReadsNothing)
{
    Decoder decoder(stream({{.samples = ramp(200, 1)}, {.index = 100, .samples = ramp(200, 1)}}));
    const unsigned long reads = decoder.input.read_calls();
    uint32_t delivered = 1;
    EXPECT_TRUE(decoder.unpack(0, 2, &delivered).empty());
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(decoder.input.read_calls(), reads);
    EXPECT_EQ(decoder.sample_index(), 0u);
}

// A block is decoded across calls and its checksum compared once, in the call that ends it.
TEST(Delivery, OneBlockAcrossCallsComparesItsChecksumOnce)
{
    const std::vector<int32_t> samples = ramp(2000, -1000);
    Decoder decoder(stream({{.samples = samples, .bad_crc = true}}));
    std::vector<int32_t> out;
    struct Step {
        uint32_t delivered;
        int errors;
    };
    for (Step step : {Step{300, 0}, Step{300, 0}, Step{300, 0}, Step{100, 1}, Step{0, 1}}) {
        uint32_t delivered = 0;
        const std::vector<int32_t> part = decoder.unpack(300, 2, &delivered);
        out.insert(out.end(), part.begin(), part.end());
        EXPECT_EQ(delivered, step.delivered);
        EXPECT_EQ(decoder.errors(), step.errors);
    }
    EXPECT_EQ(out, samples);
}

TEST(Delivery, ChecksumCountedOncePerBlockWhateverTheRequests)
{
    const std::vector<int32_t> samples = ramp(1000, 7, 3);
    for (uint32_t request : {1u, 7u, 499u, 500u, 4096u})
        for (bool bad : {false, true}) {
            Decoder decoder(
                stream({{.samples = samples, .bad_crc = bad}, {.index = 500, .samples = samples}}));
            EXPECT_EQ(decoder.unpack_all(request, 2), concat({samples, samples})) << request;
            EXPECT_EQ(decoder.errors(), bad ? 1 : 0) << "request " << request;
        }
}

TEST(Delivery, RequestCrossesIntoTheNextBlock)
{
    const std::vector<int32_t> first = ramp(1400, 1), second = ramp(1400, -5000, 2);
    Decoder decoder(stream({{.samples = first}, {.index = 700, .samples = second}}));
    uint32_t delivered = 0;
    const std::vector<int32_t> out = decoder.unpack(1000, 2, &delivered);
    EXPECT_EQ(delivered, 1000u);
    EXPECT_EQ(out, concat({first, std::vector<int32_t>(second.begin(), second.begin() + 600)}));
    EXPECT_EQ(decoder.unpack_all(1000, 2), std::vector<int32_t>(second.begin() + 600, second.end()));
    EXPECT_EQ(decoder.errors(), 0);
}

// Gaps between blocks come out as silence, W words per frame, in one call or across calls.
TEST(Delivery, GapBeforeABlockIsSilence)
{
    struct Case {
        int channels;
        uint32_t request;
    };
    for (Case c : {Case{2, 4096}, Case{2, 33}, Case{1, 4096}, Case{1, 1}}) {
        const auto width = static_cast<size_t>(c.channels);
        const std::vector<int32_t> first = ramp(400 * width, 1), second = ramp(300 * width, 900);
        Decoder decoder(stream({{.samples = first, .channels = c.channels},
                                {.index = 500, .samples = second, .channels = c.channels}}));
        EXPECT_EQ(decoder.unpack_all(c.request, c.channels), concat({first, zeros(100 * width), second}))
            << c.channels << " channels, requests of " << c.request;
        EXPECT_EQ(decoder.errors(), 0);
    }
}

// Only the first block of each group sharing a block index is delivered.
TEST(Delivery, MultichannelGroupsDeliverTheirFirstBlock)
{
    const std::vector<int32_t> a = ramp(300, 10), b = ramp(300, -300);
    const std::vector<Block> blocks = {
        {.samples = a, .channels = 1, .total = 600, .group = INITIAL_BLOCK},
        {.samples = ramp(600, 5000), .group = 0},
        {.samples = ramp(300, 7000), .channels = 1, .group = FINAL_BLOCK},
        {.index = 300, .samples = b, .channels = 1, .group = INITIAL_BLOCK},
        {.index = 300, .samples = ramp(600, 5000), .group = 0},
        {.index = 300, .samples = ramp(300, 7000), .channels = 1, .group = FINAL_BLOCK},
    };
    Decoder decoder(stream(blocks));
    EXPECT_EQ(loaded_plugin().GetReducedChannels(decoder.context), 1);
    EXPECT_EQ(decoder.unpack_all(256, 1), concat({a, b}));
    EXPECT_EQ(decoder.errors(), 0);
}

// Reaching the stream's total ends the call; the next call goes on with what follows.
TEST(Delivery, TotalSmallerThanTheDataCutsOneCallShort)
{
    const std::vector<int32_t> first = ramp(800, 1), second = ramp(800, 2000);
    Decoder decoder(stream({{.samples = first, .total = 400}, {.index = 400, .samples = second}}));
    uint32_t delivered = 0;
    EXPECT_EQ(decoder.unpack(1000, 2, &delivered), first);
    EXPECT_EQ(delivered, 400u);
    EXPECT_EQ(decoder.unpack(1000, 2, &delivered), second);
    EXPECT_EQ(delivered, 400u);
    EXPECT_EQ(decoder.unpack(1000, 2, &delivered), std::vector<int32_t>{});
}

// A block that starts before the next frame to deliver was never set up: it is passed over.
TEST(Delivery, OverlappingBlockIsPassedOver)
{
    const std::vector<int32_t> first = ramp(800, 1), last = ramp(600, -900);
    Decoder decoder(stream(
        {{.samples = first}, {.index = 200, .samples = ramp(800, 3000)}, {.index = 600, .samples = last}}));
    EXPECT_EQ(decoder.unpack_all(4096, 2), concat({first, zeros(400), last}));
    EXPECT_EQ(decoder.errors(), 0);
}

// A block whose setup fails does not stop the call: it is passed over, counted, and its
// frames become the next block's gap, whether its header was read after a block or reached
// through a gap.
TEST(Delivery, DamagedBlockBecomesSilenceAndPlaybackGoesOn)
{
    const std::vector<int32_t> first = ramp(800, 1), last = ramp(800, -3000);
    for (uint32_t damaged_index : {400u, 500u}) {
        Decoder decoder(
            stream({{.samples = first},
                    {.index = damaged_index, .samples = ramp(800, 100), .extra = rejected_sub_block},
                    {.index = damaged_index + 400, .samples = last}}));
        uint32_t delivered = 0;
        const std::vector<int32_t> out = decoder.unpack(4096, 2, &delivered);
        EXPECT_EQ(delivered, damaged_index + 800) << damaged_index;
        EXPECT_EQ(out, concat({first, zeros(2 * damaged_index), last})) << damaged_index;
        EXPECT_EQ(decoder.errors(), 1) << damaged_index;
    }
}

// A damaged last block is passed over for good: later calls deliver nothing.
TEST(Delivery, DamagedLastBlockIsNeverDecoded)
{
    const std::vector<int32_t> first = ramp(800, 1);
    Decoder decoder(
        stream({{.samples = first}, {.index = 400, .samples = ramp(800, 100), .extra = rejected_sub_block}}));
    EXPECT_EQ(decoder.unpack_all(300, 2), first);
    uint32_t delivered = 1;
    decoder.unpack(300, 2, &delivered);
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(decoder.errors(), 1);
}

// The frame width is fixed by the open. A block laid out for another width is delivered as
// silence of that width and counted; later channel counts change nothing.
TEST(Delivery, FrameWidthIsFixedAtOpen)
{
    const std::vector<int32_t> stereo = ramp(600, 1), mono = ramp(300, 1);
    struct Case {
        const char *name;
        std::vector<Block> blocks;
        uint32_t width;
        std::vector<int32_t> expected;
        int errors;
    };
    const Case cases[] = {
        {"stereo blocks of a stream declared mono",
         {{.samples = stereo, .extra = channel_info(1)}, {.index = 300, .samples = stereo}},
         1,
         zeros(600),
         2},
        {"mono blocks of a stream declared 5 channels",
         {{.samples = mono, .channels = 1, .extra = channel_info(5)}},
         5,
         zeros(1500),
         1},
        {"a later block declares 6 channels",
         {{.samples = stereo}, {.index = 300, .samples = stereo, .extra = channel_info(6)}},
         2,
         concat({stereo, stereo}),
         0},
    };
    for (const Case &c : cases) {
        Decoder decoder(stream(c.blocks));
        EXPECT_EQ(loaded_plugin().GetReducedChannels(decoder.context), static_cast<int>(c.width)) << c.name;
        EXPECT_EQ(decoder.unpack_all(100, c.width), c.expected) << c.name;
        EXPECT_EQ(decoder.errors(), c.errors) << c.name;

        // Through the codec: chunks of 256 / W frames stay inside its 256-word sample array.
        BoundCodec bound(stream(c.blocks));
        EXPECT_EQ(bound.read_all(4096), le16(c.expected)) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// PCM bytes through the codec

// The first read decodes a chunk of 128 stereo frames; the next 50 reads are served from the
// codec's buffer; the 52nd takes the last 2 buffered bytes and decodes the next chunk.
TEST(PcmDelivery, SmallReadsAreServedFromTheBuffer)
{
    const std::vector<int32_t> samples = ramp(1200, -600);
    WavpackContext *context = context_of_next_open();
    BoundCodec codec(stream({{.samples = samples}}));
    auto index = [&] { return loaded_plugin().GetSampleIndex(context); };

    std::vector<uint8_t> out = codec.read(10);
    EXPECT_EQ(index(), 128u);
    for (int call = 0; call < 50; ++call) {
        const std::vector<uint8_t> part = codec.read(10);
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_EQ(index(), 128u) << "served from the buffer";
    std::vector<uint8_t> part = codec.read(10);
    out.insert(out.end(), part.begin(), part.end());
    EXPECT_EQ(index(), 256u);

    // Exactly the 504 bytes still buffered: no decoding.
    part = codec.read(504);
    out.insert(out.end(), part.begin(), part.end());
    EXPECT_EQ(index(), 256u);
    EXPECT_EQ(out, le16(std::vector<int32_t>(samples.begin(), samples.begin() + 512)));
}

TEST(PcmDelivery, ZeroByteRequestReturnsZeroAndDecodesNothing)
{
    WavpackContext *context = context_of_next_open();
    BoundCodec codec(stream({{.samples = ramp(400, 1)}}));
    EXPECT_EQ(static_cast<TalvernStream *>(codec.codec)->ReadBytes(0, nullptr), 0u);
    EXPECT_EQ(loaded_plugin().GetSampleIndex(context), 0u);
    EXPECT_EQ(codec.read(4), le16({1, 2}));
}

// Each width's byte layout, and chunks of 256 mono frames for every width. Floating-point
// samples come out as the bit patterns of their single-precision values.
TEST(PcmDelivery, SampleBytesByWidth)
{
    std::vector<uint8_t> float_info; // no flags, no shift, exponents 127: the values scaled by 2^-23
    put_sub_block(float_info, ID_FLOAT_INFO, {0, 0, 127, 127});
    struct Case {
        const char *name;
        Block block;
        std::vector<uint8_t> expected;
        int bits;
    };
    const Case cases[] = {
        {"8-bit", {.samples = {-128, 0, 127, -1}, .bytes = 1}, {0x00, 0x80, 0xFF, 0x7F}, 8},
        {"16-bit", {.samples = {-2, 0x1234, -32768}, .bytes = 2}, {0xFE, 0xFF, 0x34, 0x12, 0x00, 0x80}, 16},
        {"24-bit",
         {.samples = {-2, 0x123456, -8388608}, .bytes = 3},
         {0xFE, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80},
         24},
        {"32-bit with shift 8",
         {.samples = {-2, 0x123456}, .bytes = 4, .shift = 8},
         {0x00, 0xFE, 0xFF, 0xFF, 0x00, 0x56, 0x34, 0x12},
         24},
        {"float: 1.0, -0.5, 0.0",
         {.samples = {1 << 23, -(1 << 22), 0}, .bytes = 4, .format = FLOAT_DATA, .extra = float_info},
         {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x00, 0x00},
         32},
    };
    for (const Case &c : cases) {
        Block b = c.block;
        b.channels = 1;
        b.samples.resize(600, 5);
        WavpackContext *context = context_of_next_open();
        BoundCodec codec(stream({b}));
        EXPECT_EQ(codec.codec->GetBitsPerSample(), c.bits) << c.name;
        EXPECT_EQ(codec.read(c.expected.size()), c.expected) << c.name;
        EXPECT_EQ(loaded_plugin().GetSampleIndex(context), 256u) << c.name;
        const unsigned long rest_of_chunk = 256ul * static_cast<unsigned long>(b.bytes) - c.expected.size();
        EXPECT_EQ(codec.read(rest_of_chunk).size(), rest_of_chunk) << c.name;
        EXPECT_EQ(loaded_plugin().GetSampleIndex(context), 256u) << c.name;
        EXPECT_EQ(loaded_plugin().GetNumErrors(context), 0) << c.name;
    }
}

// The bytes do not depend on how the host slices its reads, across chunks, blocks and gaps.
TEST(PcmDelivery, SameBytesWhateverTheReadSize)
{
    const std::vector<int32_t> a = ramp(1000, -700), b = ramp(1402, 3, 5);
    const std::vector<uint8_t> bytes = stream({{.samples = a}, {.index = 600, .samples = b}});
    const std::vector<uint8_t> expected = le16(concat({a, zeros(200), b}));
    for (unsigned long read_size : {1ul, 3ul, 10ul, 4096ul, 1ul << 20}) {
        BoundCodec codec(bytes);
        EXPECT_EQ(codec.read_all(read_size), expected) << "read size " << read_size;
    }
}

// 4096-byte reads with 300 bytes left: 300, then 0.
TEST(PcmDelivery, EndOfStreamGivesTheRestThenZero)
{
    BoundCodec codec(stream({{.samples = ramp(2 * 1099, 3)}}));
    EXPECT_EQ(codec.read(4096).size(), 4096u);
    EXPECT_EQ(codec.read(4096).size(), 300u);
    EXPECT_EQ(codec.read(4096).size(), 0u);
    EXPECT_EQ(codec.read(4096).size(), 0u);
}

// Every open of the one decoder context supersedes earlier bindings: reading through such a
// codec returns 0 and touches nothing, and its getters keep their values.
TEST(PcmDelivery, SupersededCodecDeliversNothing)
{
    const std::vector<int32_t> first = ramp(1000, 1), second = ramp(600, -77);
    const std::vector<uint8_t> first_stream = stream({{.samples = first}});
    const std::vector<uint8_t> second_stream = stream({{.samples = second, .channels = 1, .bytes = 3}});
    for (bool through_codec : {true, false}) {
        BoundCodec earlier(first_stream);
        EXPECT_EQ(earlier.read(10), le16({1, 2, 3, 4, 5}));

        TalvernMemoryStream later_input(second_stream);
        TalvernAudioCodec *later = loaded_plugin().CreateCodec();
        if (through_codec) {
            ASSERT_TRUE(later->SetInputStream(&later_input));
        } else {
            char error[80];
            ASSERT_NE(loaded_plugin().OpenFileInput(&later_input, error), nullptr);
        }

        std::vector<uint8_t> untouched(64, 0xA5);
        EXPECT_EQ(static_cast<TalvernStream *>(earlier.codec)->ReadBytes(untouched.size(), untouched.data()),
                  0u);
        EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0xA5));
        EXPECT_EQ(earlier.codec->GetNumChannels(), 2);
        EXPECT_EQ(earlier.codec->GetBitsPerSample(), 16);
        EXPECT_EQ(earlier.codec->GetSampleRate(), 44100);

        if (through_codec) {
            std::vector<uint8_t> bytes(6);
            EXPECT_EQ(static_cast<TalvernStream *>(later)->ReadBytes(6, bytes.data()), 6u);
            EXPECT_EQ(bytes, (std::vector<uint8_t>{0xB3, 0xFF, 0xFF, 0xB4, 0xFF, 0xFF}));
        }
        loaded_plugin().DestroyCodec(later);
    }
}
