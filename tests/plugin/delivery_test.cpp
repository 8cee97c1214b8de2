// Delivery of frames across blocks and of PCM bytes through the codec's stream face, on
// streams built block by block from the writer's pieces: gaps, overlaps, damaged blocks, multichannel groups,
// checksums, and the buffering of the bytes a host did not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "streams.h"
#include "test_support.h"
#include "wavpack_writer.h"

namespace {

constexpr uint32_t NO_TOTAL = 0xFFFFFFFF;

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

// A block without decorrelation passes or entropy sub-block, so that its residuals, coded from
// a cleared state, are its samples; at 44100 Hz, its checksum (or a wrong one) and its MAG from
// the largest magnitude.
std::vector<uint8_t> block(const Block &b)
{
    const bool mono = b.channels == 1;
    wvw::ResidualEncoder encoder(wvw::CoderState{}, mono ? MONO_FLAG : 0);
    uint32_t crc = 0xFFFFFFFF;
    uint32_t largest = 0;
    for (int32_t v : b.samples) {
        encoder.code(v);
        crc = crc * 3 + static_cast<uint32_t>(v);
        largest = std::max(largest, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    }
    const uint32_t frames = static_cast<uint32_t>(b.samples.size() / static_cast<size_t>(b.channels));
    const int mag = std::min(bit_length(largest), 31);
    WavpackHeader header = wvw::make_header(
        wvw::format_flags(b.bytes, mono, b.shift, mag, 44100) | b.group | b.format, b.index, frames, b.total);
    header.crc = crc ^ (b.bad_crc ? 1u : 0u);
    std::vector<uint8_t> body = b.extra;
    const wvw::Bytes bitstream = wvw::sub_block(ID_WV_BITSTREAM, encoder.finish().bytes());
    body.insert(body.end(), bitstream.begin(), bitstream.end());
    return wvw::block_bytes(header, body);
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
    return wvw::sub_block(ID_CHANNEL_INFO, wvw::channel_info_payload(channels, 0, 0));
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

// The 16-bit PCM bytes a host reads for these samples.
std::vector<uint8_t> le16(const std::vector<int32_t> &samples)
{
    return wvw::host_pcm(samples, 2);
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

// Gaps between blocks come out as silence, W words per frame, in one call or across calls; the
// lost frames count once as a damaged block, however many calls the gap takes.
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
        EXPECT_EQ(decoder.errors(), 1);
    }
}

// A block whose header is damaged is passed over by the search, and its frames come out as
// silence: each run of lost blocks counts once as a damaged block, so a lost block never passes
// for a whole decode.
TEST(Delivery, LostBlocksCountOncePerRun)
{
    struct Case {
        std::vector<int> lost;
        int errors;
    };
    for (const Case &c : {Case{{1}, 1}, Case{{1, 2}, 1}, Case{{1, 3}, 2}, Case{{}, 0}}) {
        std::vector<Block> blocks;
        std::vector<std::vector<int32_t>> expected;
        for (int i = 0; i < 5; ++i) {
            const std::vector<int32_t> samples = ramp(600, 1000 * (i + 1));
            blocks.push_back({.index = 300u * static_cast<uint32_t>(i), .samples = samples, .total = 1500});
            const bool lost = std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end();
            expected.push_back(lost ? zeros(600) : samples);
        }
        std::vector<uint8_t> bytes = stream(blocks);
        size_t at = 0;
        for (int i = 0; i < 5; ++i, ++at) {
            at =
                std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()).find("wvpk", at);
            if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end())
                bytes[at] = 'x';
        }
        Decoder decoder(bytes);
        EXPECT_EQ(decoder.unpack_all(256, 2), concat(expected)) << c.lost.size() << " lost";
        EXPECT_EQ(decoder.errors(), c.errors) << c.lost.size() << " lost";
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

// A block that starts before the next frame to deliver was never set up: it is passed over, and
// the frames it held beyond the block before it are lost, counted once.
TEST(Delivery, OverlappingBlockIsPassedOver)
{
    const std::vector<int32_t> first = ramp(800, 1), last = ramp(600, -900);
    Decoder decoder(stream(
        {{.samples = first}, {.index = 200, .samples = ramp(800, 3000)}, {.index = 600, .samples = last}}));
    EXPECT_EQ(decoder.unpack_all(4096, 2), concat({first, zeros(400), last}));
    EXPECT_EQ(decoder.errors(), 1);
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
    WavpackContext *context = loaded_plugin().context;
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
    WavpackContext *context = loaded_plugin().context;
    BoundCodec codec(stream({{.samples = ramp(400, 1)}}));
    EXPECT_EQ(static_cast<TalvernStream *>(codec.codec)->ReadBytes(0, nullptr), 0u);
    EXPECT_EQ(loaded_plugin().GetSampleIndex(context), 0u);
    EXPECT_EQ(codec.read(4), le16({1, 2}));
}

// Each width's byte layout, and chunks of 256 mono frames for every width. Floating-point
// samples come out as the bit patterns of their single-precision values.
TEST(PcmDelivery, SampleBytesByWidth)
{
    // No flags, no shift, exponents 127: the values scaled by 2^-23.
    const std::vector<uint8_t> float_info =
        wvw::sub_block(ID_FLOAT_INFO, wvw::float_info_payload(0, 0, 127, 127));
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
        WavpackContext *context = loaded_plugin().context;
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
