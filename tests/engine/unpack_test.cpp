// Block sample unpacking over small hand-made bitstreams: frame counts, the magnitude limit,
// the checksum, joint stereo and muting of corrupt blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "state_diff.h"
#include "streams.h"
#include "test_bitstream.h"
#include "wavpack.h"

namespace {

constexpr int32_t GARBAGE = 0x55555555;

// The first value of a block: an empty run, then, with every step 1, a ones count t = 2|v|
// (so |v| = t >> 1 and no further magnitude bits), then the sign.
void first_value(wvw::BitWriter &bits, int32_t v)
{
    const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? ~v : v);
    bits.count_code(0);
    bits.ones_count(2 * magnitude);
    bits.bit(v < 0);
}

// The decoder context at the start of a block with the given bitstream; zero-initialised and
// on the heap, as it is large. The bitstream is bits, its last byte padded with 1 bits as the
// reader delivers them once the data has run out, or payload where it is given.
struct Block {
    std::unique_ptr<WavpackContext> wpc = std::make_unique<WavpackContext>();
    wvw::BitWriter bits;
    std::vector<unsigned char> payload;
    std::optional<TestBitstream> data;

    WavpackStream &stream() { return wpc->stream; }

    void open(uint32_t flags, uint32_t block_index = 0, uint32_t block_samples = 100000)
    {
        WavpackStream &wps = stream();
        wps.header.flags = flags;
        wps.header.block_index = block_index;
        wps.header.block_samples = block_samples;
        wps.sample_index = block_index;
        wps.crc = 0xFFFFFFFF;
        data.emplace(payload.empty() ? bits.bytes(true) : payload);
        data->open(&wps.wvbits);
    }

    // A pass with weight 1024 predicts its source exactly, so over zero residuals it replays
    // its history.
    void add_pass(int16_t term, std::vector<int32_t> a, std::vector<int32_t> b = {})
    {
        DecorrPass &p = stream().decorr_passes[stream().num_terms++];
        p.term = term;
        p.weight_A = p.weight_B = 1024;
        for (size_t j = 0; j < a.size(); j++)
            p.samples_A[j] = a[j];
        for (size_t j = 0; j < b.size(); j++)
            p.samples_B[j] = b[j];
    }

    std::vector<int32_t> unpack(uint32_t count, uint32_t room, uint32_t *produced)
    {
        std::vector<int32_t> buffer(room, GARBAGE);
        *produced = unpack_samples(wpc.get(), buffer.data(), count);
        return buffer;
    }
};

constexpr uint32_t MONO_16 = 1 | MONO_FLAG;
constexpr uint32_t STEREO_16 = 1;
constexpr uint32_t mag(uint32_t bits)
{
    return bits << MAG_LSB;
}
constexpr uint32_t ALL_ONES = 0xFFFFFFFF;

TEST(UnpackTest, CountIsClippedToTheBlockEnd)
{
    struct Case {
        uint32_t block_index, block_samples, sample_index, count, produced;
    };
    const Case cases[] = {
        {1000, 500, 1400, 256, 100},
        {1000, 500, 1000, 256, 256},
        {1000, 500, 1244, 256, 256},
        {1000, 500, 1500, 256, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sample_index);
        Block block;
        block.bits.count_code(4096); // a run of zeros
        block.open(STEREO_16 | mag(15), c.block_index, c.block_samples);
        block.stream().sample_index = c.sample_index;
        const WavpackStream before = block.stream();

        uint32_t produced;
        const auto buffer = block.unpack(c.count, 2 * c.count, &produced);
        EXPECT_EQ(produced, c.produced);
        EXPECT_EQ(block.stream().sample_index, c.sample_index + c.produced);
        for (uint32_t i = 0; i < 2 * c.count; i++)
            ASSERT_EQ(buffer[i], i < 2 * c.produced ? 0 : GARBAGE) << i;
        if (c.produced == 0) {
            EXPECT_EQ(block.stream().crc, ALL_ONES);
            EXPECT_EQ(block.stream().wvbits.cursor, before.wvbits.cursor);
            EXPECT_EQ(block.stream().mute_error, 0);
        }
    }
}

TEST(UnpackTest, ChecksumAndJointStereo)
{
    struct Case {
        const char *what;
        uint32_t flags;
        int16_t term;
        std::vector<int32_t> a, b;
        std::vector<int32_t> values;
        std::vector<uint32_t> crcs; // after each frame
    };
    const Case cases[] = {
        // term 17 extrapolates 2 × 0 - (-1) = 1, then 2 × 1 - 0 = 2
        {"mono", MONO_16, 17, {0, -1}, {}, {1, 2}, {static_cast<uint32_t>(-2), static_cast<uint32_t>(-4)}},
        {"stereo", STEREO_16, 1, {5}, {-3}, {5, -3}, {3}},
        {"joint stereo", STEREO_16 | JOINT_STEREO, 2, {10, -3}, {7, 0}, {12, 2, -1, 2}, {29, 260}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t channels = c.flags & MONO_FLAG ? 1 : 2;
        const uint32_t frames = static_cast<uint32_t>(c.values.size()) / channels;
        Block block;
        block.bits.count_code(4096); // a run of zeros
        block.open(c.flags | mag(15));
        block.add_pass(c.term, c.a, c.b);

        std::vector<int32_t> values;
        for (uint32_t f = 0; f < frames; f++) {
            uint32_t produced;
            const auto frame = block.unpack(1, channels, &produced);
            values.insert(values.end(), frame.begin(), frame.end());
            EXPECT_EQ(block.stream().crc, c.crcs[f]) << f;
        }
        EXPECT_EQ(values, c.values);
    }
}

TEST(UnpackTest, MagnitudeLimit)
{
    struct Case {
        uint32_t flags;
        int32_t value;
        bool mutes;
    };
    const Case cases[] = {
        {mag(15), 32770, false},
        {mag(15), 32771, true},
        {mag(15), -32770, false},
        {mag(15), -32771, true},
        {mag(15) | HYBRID_FLAG, 65540, false},
        {mag(15) | HYBRID_FLAG, 65541, true},
        {mag(0), 3, false},
        {mag(0), -4, true},
        {mag(30), 1073741826, false},
        {mag(30), 1073741827, true},
        {mag(30), -1073741826, false},
        {mag(30), -1073741827, true},
        {mag(29) | HYBRID_FLAG, 1073741828, false},
        {mag(29) | HYBRID_FLAG, -1073741829, true},
        {mag(30), INT32_MIN, true},
        {mag(30) | HYBRID_FLAG, INT32_MIN, false},
        {mag(31), INT32_MIN, false},
        {mag(31), INT32_MAX, false},
        {mag(31) | HYBRID_FLAG, INT32_MIN, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " MAG " + std::to_string((c.flags & MAG_MASK) >> MAG_LSB) +
                     (c.flags & HYBRID_FLAG ? " hybrid" : ""));
        Block block;
        first_value(block.bits, c.value);
        block.open(3 | MONO_FLAG | c.flags);
        uint32_t produced;
        const auto buffer = block.unpack(1, 1, &produced);
        EXPECT_EQ(produced, 1u);
        EXPECT_EQ(buffer[0], c.mutes ? 0 : c.value);
        EXPECT_EQ(block.stream().mute_error, int{c.mutes});
        const uint32_t crc = ALL_ONES * 3 + static_cast<uint32_t>(c.value);
        EXPECT_EQ(block.stream().crc, c.mutes ? ALL_ONES : crc);
    }
}

// Joint stereo is undone before the check, and both channels are checked: the stored frame
// (a, b) becomes right = b - a / 2, left = right + a.
TEST(UnpackTest, MagnitudeLimitAfterJointStereo)
{
    struct Case {
        int32_t a, b;
        bool mutes;
    };
    const Case cases[] = {
        {65540, 0, false}, // 32770, -32770
        {65540, -1, true}, // 32769, -32771
        {65541, 0, true},  // 32771, -32770
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
        Block block;
        first_value(block.bits, c.a);
        block.bits.bit(c.b < 0); // the right value, 0 or -1: its ones count and magnitude are 0
        block.open(STEREO_16 | JOINT_STEREO | mag(15));
        uint32_t produced;
        const auto buffer = block.unpack(1, 2, &produced);
        const int32_t right = c.b - (c.a >> 1);
        EXPECT_EQ(block.stream().mute_error, int{c.mutes});
        const std::vector<int32_t> expected =
            c.mutes ? std::vector<int32_t>(2, 0) : std::vector<int32_t>{right + c.a, right};
        EXPECT_EQ(buffer, expected);
    }
}

// get_words stops one frame short: the call still reports every frame, as silence, and the
// checksum covers all frames the passes produced. Later calls only write zeros.
TEST(UnpackTest, ShortDecodeMutesTheRestOfTheBlock)
{
    struct Case {
        const char *what;
        uint32_t flags;
        uint8_t int32_ones;
        int32_t first_silence; // what the fixups make of the muted call's zeros
    };
    const Case cases[] = {
        {"16-bit stereo", STEREO_16 | mag(15), 0, 0},
        {"32-bit stereo with restored ones", 3 | INT32_DATA | mag(31) | (2u << SHIFT_LSB), 3, 7 << 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        constexpr uint32_t frames = 20;
        Block block;
        block.bits.count_code(2 * frames - 1); // a run of zeros
        block.open(c.flags, 0, 3 * frames);
        block.stream().int32_ones = c.int32_ones;
        block.add_pass(1, {1000}, {-7});

        uint32_t produced;
        auto buffer = block.unpack(frames, 2 * frames, &produced);
        EXPECT_EQ(produced, frames);
        EXPECT_EQ(block.stream().mute_error, 1);
        EXPECT_EQ(buffer, std::vector<int32_t>(2 * frames, c.first_silence));
        uint32_t crc = ALL_ONES;
        for (uint32_t f = 0; f < frames; f++)
            crc = crc * 9 + 3 * 1000 - 7;
        EXPECT_EQ(block.stream().crc, crc);

        const WavpackStream muted = block.stream();
        buffer = block.unpack(frames, 2 * frames, &produced);
        EXPECT_EQ(produced, frames);
        EXPECT_EQ(buffer, std::vector<int32_t>(2 * frames, 0));
        EXPECT_EQ(block.stream().sample_index, 2 * frames);
        EXPECT_EQ(block.stream().crc, crc);
        EXPECT_EQ(block.stream().wvbits.cursor, muted.wvbits.cursor);
        EXPECT_EQ(block.stream().decorr_passes[0].samples_A[0], muted.decorr_passes[0].samples_A[0]);

        buffer = block.unpack(frames + 5, 2 * (frames + 5), &produced);
        EXPECT_EQ(produced, frames);
        EXPECT_EQ(block.stream().sample_index, 3 * frames);
    }
}

// Random bitstreams through several random passes: unpacking equals get_words followed by a
// full pass of each pass over all frames, joint stereo, the checksum and the shift, whether a
// stereo call takes the continuation (16 frames or more) or not.
TEST(UnpackTest, EqualsTheStepsOverWholeFrames)
{
    std::mt19937 rng(31);
    const int16_t terms[] = {18, 17, 8, 7, 6, 5, 4, 3, 2, 1, -1, -2, -3, 0};
    for (uint32_t flags : {STEREO_16 | JOINT_STEREO, STEREO_16, MONO_16}) {
        for (uint32_t count : {1u, 8u, 15u, 16u, 17u, 40u}) {
            SCOPED_TRACE("flags " + std::to_string(flags) + " count " + std::to_string(count));
            const bool mono = flags & MONO_FLAG;
            const uint32_t n = mono ? count : 2 * count;
            Block block;
            block.payload.resize(4095);
            for (unsigned char &byte : block.payload)
                byte = static_cast<unsigned char>(rng());
            block.open(flags | mag(31) | (3u << SHIFT_LSB));
            block.stream().num_terms = 6;
            for (int i = 0; i < 6; i++) {
                DecorrPass &p = block.stream().decorr_passes[i];
                p.term = terms[rng() % (mono ? 11 : 13)];
                p.delta = static_cast<int16_t>(rng() % 8);
                p.weight_A = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
                p.weight_B = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
                for (int j = 0; j < MAX_TERM; j++) {
                    p.samples_A[j] = static_cast<int32_t>(rng());
                    p.samples_B[j] = static_cast<int32_t>(rng() % 65536) - 32768;
                }
            }
            block.stream().decorr_passes[5] = DecorrPass{}; // cleared pass of a block without terms

            WavpackContext model = *block.wpc;
            std::vector<int32_t> expected(n);
            ASSERT_EQ(get_words(&model.stream, mono ? 1 : 2, static_cast<int32_t>(count), expected.data()),
                      static_cast<int32_t>(count));
            for (int i = 0; i < model.stream.num_terms; i++) {
                if (mono)
                    decorr_pass_mono(&model.stream.decorr_passes[i], expected.data(),
                                     static_cast<int32_t>(count));
                else
                    decorr_pass_stereo(&model.stream.decorr_passes[i], expected.data(),
                                       static_cast<int32_t>(count));
            }
            uint32_t crc = ALL_ONES;
            for (uint32_t i = 0; i < n; i += mono ? 1 : 2) {
                if (flags & JOINT_STEREO) {
                    const uint32_t a = static_cast<uint32_t>(expected[i]);
                    const uint32_t right =
                        static_cast<uint32_t>(expected[i + 1]) - static_cast<uint32_t>(expected[i] >> 1);
                    expected[i] = static_cast<int32_t>(right + a);
                    expected[i + 1] = static_cast<int32_t>(right);
                }
                crc = crc * 3 + static_cast<uint32_t>(expected[i]);
                if (!mono)
                    crc = crc * 3 + static_cast<uint32_t>(expected[i + 1]);
            }
            for (auto &v : expected)
                v = static_cast<int32_t>(static_cast<uint32_t>(v) << 3);

            uint32_t produced;
            const auto buffer = block.unpack(count, n, &produced);
            EXPECT_EQ(produced, count);
            EXPECT_EQ(block.stream().mute_error, 0);
            EXPECT_EQ(buffer, expected);
            EXPECT_EQ(block.stream().crc, crc);
            EXPECT_EQ(block.stream().sample_index, count);
            for (int i = 0; i < 6; i++) {
                const DecorrPass &got = block.stream().decorr_passes[i],
                                 &want = model.stream.decorr_passes[i];
                EXPECT_EQ(got.weight_A, want.weight_A) << i;
                EXPECT_EQ(got.weight_B, want.weight_B) << i;
                for (int j = 0; j < MAX_TERM; j++) {
                    EXPECT_EQ(got.samples_A[j], want.samples_A[j]) << i << " " << j;
                    EXPECT_EQ(got.samples_B[j], want.samples_B[j]) << i << " " << j;
                }
            }
        }
    }
}

// One variant of the sweep against the plain one on random values: frame counts across the
// tiles, limits with and without the check, values over the limit at random places or none. The
// frames before the first one over the limit, their checksum and the frame count must agree.
void sweep_against_plain(const SweepVariant &variant)
{
    std::mt19937 rng(47);
    const uint64_t limits[] = {(uint64_t{1} << 15) + 2, (uint64_t{1} << 30) + 2, (uint64_t{1} << 31) + 2,
                               (uint64_t{1} << 32) + 4, 3};
    for (uint32_t flags : {STEREO_16 | JOINT_STEREO, STEREO_16, MONO_16}) {
        const uint32_t channels = flags & MONO_FLAG ? 1 : 2;
        for (uint32_t count : {0u, 1u, 2u, 3u, 5u, 127u, 128u, 129u, 255u, 256u, 257u, 600u}) {
            for (const uint64_t limit : limits) {
                for (int over_at : {-1, 0, 1, 2}) {
                    SCOPED_TRACE("flags " + std::to_string(flags) + " count " + std::to_string(count) +
                                 " limit " + std::to_string(limit) + " over " + std::to_string(over_at));
                    // Values within a half or a quarter of the limit (joint stereo takes the first
                    // beyond it now and then, the second never), with one value beyond it at a
                    // random place (first, last, anywhere) when over_at says so.
                    const uint32_t n = count * channels;
                    const uint32_t reach =
                        static_cast<uint32_t>(std::min<uint64_t>(limit / (rng() % 2 ? 2 : 4), 0x7FFFFFFF));
                    std::vector<int32_t> values(n);
                    for (int32_t &v : values)
                        v = static_cast<int32_t>(rng() % (2 * uint64_t{reach} + 1) - reach);
                    if (over_at >= 0 && n) {
                        const uint32_t at = over_at == 0 ? 0 : over_at == 1 ? n - 1 : rng() % n;
                        values[at] = static_cast<int32_t>(rng() % 2 ? 0x7FFFFFFF : 0x80000000u);
                    }
                    std::vector<int32_t> plain = values, fast = values;
                    uint32_t plain_crc = rng(), fast_crc = plain_crc;
                    const uint32_t plain_frames =
                        sweep_variants[0].sweep(plain.data(), count, flags, limit, &plain_crc);
                    const uint32_t fast_frames = variant.sweep(fast.data(), count, flags, limit, &fast_crc);
                    ASSERT_EQ(fast_frames, plain_frames);
                    EXPECT_EQ(fast_crc, plain_crc);
                    plain.resize(size_t{plain_frames} * channels);
                    fast.resize(size_t{fast_frames} * channels);
                    EXPECT_EQ(fast, plain);
                }
            }
        }
    }
}

TEST(UnpackTest, SweepVariantsEqualThePlainSweep)
{
    for (const SweepVariant &variant : sweep_variants) {
        if (!variant.supported()) {
            std::printf("sweep variant %s: not on this processor\n", variant.name);
            continue;
        }
        SCOPED_TRACE(variant.name);
        sweep_against_plain(variant);
    }
}

} // namespace

// One decode over several calls' frames gives what the calls one by one give: the frames, the
// checksum, the mute of the call that meets damage (the fixups of zeros there, plain zeros
// after it), every pass and entropy record and the reader, and for a bitstream streamed from the
// input through windows of several sizes, how far the input has been read and the window's
// bytes. Random bitstreams with a run of ones that ends the residual decoder somewhere, limits
// that the values cross somewhere, weights near the 16-bit edge (which take the calls one by
// one), an int32 restore that makes zeros into ones, and blocks that end inside the calls.
TEST(UnpackTest, CallsInOneDecodeEqualTheCallsOneByOne)
{
    std::mt19937 rng(57);
    // Term 0, a cleared pass, reads its sources differently over a call's first frames and
    // after them, so its frames depend on where the calls start: such blocks take the calls one
    // by one.
    const int16_t terms[] = {18, 17, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2, -3};
    for (int trial = 0; trial < 1200; trial++) {
        const uint32_t kinds[] = {STEREO_16 | JOINT_STEREO, MONO_16, STEREO_16 | INT32_DATA};
        const uint32_t flags = kinds[trial % 3] | mag(trial % 2 ? 31 : 10 + rng() % 12);
        const bool mono = flags & MONO_FLAG;
        const uint32_t channels = mono ? 1 : 2;
        const uint32_t unit = std::vector<uint32_t>{128, 256, 7, 40}[rng() % 4];
        const uint32_t first_unit = 1 + rng() % unit;
        const uint32_t count = 1 + rng() % 900;
        const uint32_t block_samples = rng() % 4 ? 100000 : 1 + rng() % 900;
        SCOPED_TRACE("trial " + std::to_string(trial) + " count " + std::to_string(count) + " units " +
                     std::to_string(first_unit) + ", " + std::to_string(unit));

        Block block;
        block.payload.resize(8000);
        for (unsigned char &byte : block.payload)
            byte = static_cast<unsigned char>(rng());
        if (rng() % 2)
            std::fill_n(block.payload.begin() + rng() % 7000, 8, 0xFF);
        block.open(flags, 0, block_samples);
        WavpackStream &wps = block.stream();
        wps.int32_ones = flags & INT32_DATA ? 2 : 0;
        wps.num_terms = 1 + static_cast<int>(rng() % 16);
        const bool near_the_edge = rng() % 6 == 0;
        for (int i = 0; i < wps.num_terms; i++) {
            DecorrPass &p = wps.decorr_passes[i];
            p.term = terms[rng() % (mono ? 11 : 14)];
            p.delta = static_cast<int16_t>(rng() % 8);
            p.weight_A = static_cast<int16_t>(near_the_edge ? 32767 - static_cast<int>(rng() % 16)
                                                            : static_cast<int>(rng() % 2049) - 1024);
            p.weight_B = static_cast<int16_t>(near_the_edge ? -32768 + static_cast<int>(rng() % 16)
                                                            : static_cast<int>(rng() % 2049) - 1024);
            for (int j = 0; j < MAX_TERM; j++) {
                p.samples_A[j] = static_cast<int32_t>(rng() % 4096) - 2048;
                p.samples_B[j] = static_cast<int32_t>(rng() % 4096) - 2048;
            }
        }

        // Streamed: the bitstream stays in the input, read through a window of the context's.
        const uint32_t window = std::vector<uint32_t>{0, 0, READ_BUFFER_SIZE, 64, 17}[rng() % 5];
        TalvernMemoryStream input(block.payload), input_one_by_one(block.payload);
        WavpackContext one_by_one = *block.wpc;
        if (window) {
            bs_open_read(&wps.wvbits, block.wpc->read_buffer, block.wpc->read_buffer + window, &input,
                         static_cast<uint32_t>(block.payload.size()));
            bs_open_read(&one_by_one.stream.wvbits, one_by_one.read_buffer, one_by_one.read_buffer + window,
                         &input_one_by_one, static_cast<uint32_t>(block.payload.size()));
        }
        std::vector<int32_t> expected(size_t{count} * channels, GARBAGE);
        uint32_t done = 0;
        for (uint32_t n = first_unit; done < count; done += n, n = unit) {
            const uint32_t frames = count - done < n ? count - done : n;
            const uint32_t produced =
                unpack_samples(&one_by_one, expected.data() + size_t{done} * channels, frames);
            if (produced < frames) {
                done += produced;
                break;
            }
        }
        std::vector<int32_t> got(size_t{count} * channels, GARBAGE);
        EXPECT_EQ(unpack_calls(block.wpc.get(), got.data(), count, first_unit, unit),
                  done < count ? done : count);
        ASSERT_EQ(buffer_difference(got, expected), "");
        const WavpackStream &want = one_by_one.stream;
        EXPECT_EQ(wps.mute_error, want.mute_error);
        EXPECT_EQ(wps.crc, want.crc);
        EXPECT_EQ(wps.sample_index, want.sample_index);
        EXPECT_EQ(input.GetPosition(), input_one_by_one.GetPosition()) << "window " << window;
        EXPECT_TRUE(
            std::equal(one_by_one.read_buffer, one_by_one.read_buffer + window, block.wpc->read_buffer));
        for (int i = 0; i < wps.num_terms; i++)
            ASSERT_EQ(record_difference(wps.decorr_passes[i], want.decorr_passes[i]), "") << "pass " << i;
        ASSERT_EQ(entropy_difference(wps.entropy, want.entropy), "");
        ASSERT_EQ(first_difference(reader_fields(wps.wvbits, want.wvbits)), "");
    }
}
