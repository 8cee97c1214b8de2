// The residual decoder: each of its variants over short hand-made bitstreams and against the plain
// decoder of tests/support/engine/residual_reference.h on random data, the bounded code and the
// hybrid error limits, each also as the writer codes it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "residual_reference.h"
#include "state_diff.h"
#include "streams.h"
#include "test_bitstream.h"
#include "wavpack.h"
#include "wavpack_writer.h"

namespace {

constexpr int32_t SENTINEL = 0x5A5A5A5A;

// The variants of get_words that this processor runs; each one it lacks is named as not compared.
std::vector<const ResidualVariant *> runnable_residual_variants()
{
    std::vector<const ResidualVariant *> runnable;
    for (const ResidualVariant &variant : residual_variants) {
        if (variant.supported())
            runnable.push_back(&variant);
        else
            std::printf("residual variant %s: not supported by this processor, not compared\n", variant.name);
    }
    return runnable;
}

std::string ones(int n)
{
    return std::string(static_cast<size_t>(n), '1');
}

std::string zeros(int n)
{
    return std::string(static_cast<size_t>(n), '0');
}

EntropyState all_medians(uint32_t median)
{
    EntropyState e{};
    for (auto &row : e.median)
        row[0] = row[1] = median;
    return e;
}

EntropyState with(EntropyState e, void (*change)(EntropyState &))
{
    change(e);
    return e;
}

struct WordsCase {
    const char *name;
    uint32_t flags;
    int32_t count;
    EntropyState before;
    std::string bits;
    int32_t result;
    std::vector<int32_t> values; // the whole buffer of count x channels values afterwards
    EntropyState after;
    int consumed; // bits read, or -1 when the data runs out
};

void PrintTo(const WordsCase &c, std::ostream *os)
{
    *os << c.name;
}

const uint32_t MONO_HYBRID = MONO_FLAG | HYBRID_FLAG;

std::vector<WordsCase> words_cases()
{
    return {
        {"NothingAskedReadsNothing", MONO_FLAG, 0, all_medians(16), "1111", 0, {}, all_medians(16), 0},
        // The bytes 7B 01: a run of three zeros, then -2 (t = 3), 1 (the carry) and 0 (hold_zero).
        // A zero byte follows so that the bits can be counted: the last peek loads a third byte.
        {"MonoRunAndCarries",
         MONO_FLAG,
         6,
         EntropyState{},
         "11011110 10000000 00000000",
         6,
         {0, 0, 0, -2, 1, 0},
         with(EntropyState{}, [](EntropyState &e) { e.median[0][0] = 8; }),
         12},
        // The single byte 00: the right value runs into the 1 bits after the data.
        {"StereoByte00",
         0,
         2,
         all_medians(256),
         "00000000",
         1,
         {0, -13, 0, 0},
         with(all_medians(256), [](EntropyState &e) { e.median[0][0] = e.median[0][1] = 252; }),
         -1},
        // The single byte 01: three values, then a stop in a right value.
        {"StereoByte01",
         0,
         2,
         all_medians(256),
         "10000000",
         1,
         {0, -34, -16, 0},
         with(all_medians(256),
              [](EntropyState &e) {
                  e.median[0][0] = 248;
                  e.median[0][1] = 271;
                  e.median[1][1] = 248;
              }),
         -1},
        // Sixteen ones, the count code for 1, then magnitude bit 1 and sign 0: t = 17.
        {"SixteenOnesAndCountCode",
         MONO_FLAG,
         1,
         all_medians(16),
         ones(16) + "0 10 1 0",
         1,
         {17},
         with(all_medians(16),
              [](EntropyState &e) {
                  e.median[0][0] = e.median[1][0] = e.median[2][0] = 21;
                  e.hold_one = 1;
              }),
         21},
        {"HoldZeroReadsNoOnesCount",
         MONO_FLAG,
         1,
         with(all_medians(16), [](EntropyState &e) { e.hold_zero = 1; }),
         ones(8),
         1,
         {-2},
         with(all_medians(16), [](EntropyState &e) { e.median[0][0] = 14; }),
         2},
        {"HoldOneReadsNoRunLength",
         MONO_FLAG,
         1,
         with(EntropyState{}, [](EntropyState &e) { e.hold_one = 1; }),
         "0 1",
         1,
         {-2},
         with(EntropyState{},
              [](EntropyState &e) {
                  e.median[0][0] = 5;
                  e.hold_zero = 1;
              }),
         2},
        // A run of three clears all medians and decays each channel's level once per zero.
        {"StereoRunThenRightValue",
         0,
         2,
         with(EntropyState{},
              [](EntropyState &e) {
                  e.median[0][0] = 1;
                  e.median[1][0] = 500;
                  e.median[2][1] = 800;
                  e.slow_level[0] = 1000;
                  e.slow_level[1] = 2000;
              }),
         "1101 0 1" + zeros(8),
         2,
         {0, 0, 0, -1},
         with(EntropyState{},
              [](EntropyState &e) {
                  e.slow_level[0] = 992;
                  e.slow_level[1] = 1992;
                  e.hold_zero = 1;
              }),
         6},
        // The left value's ones count 0 (from hold_zero) takes its first median from 2 to 0: with
        // the right channel's below 2, the right value is in zero-run mode and reads a run
        // length (0) before its ones count; with the right channel's at 2 it reads none. The
        // zeros after leave room for the loop's fast path.
        {"RightValueInZeroRunModeAfterTheLeftMedianFalls",
         0,
         1,
         with(EntropyState{},
              [](EntropyState &e) {
                  e.median[0][0] = 2;
                  e.hold_zero = 1;
              }),
         "0 0 0 1" + zeros(100),
         1,
         {0, -1},
         with(EntropyState{}, [](EntropyState &e) { e.hold_zero = 1; }),
         4},
        {"RightValueWithItsMedianAtTwoReadsNoRunLength",
         0,
         1,
         with(EntropyState{},
              [](EntropyState &e) {
                  e.median[0][0] = e.median[0][1] = 2;
                  e.hold_zero = 1;
              }),
         "0 0 1" + zeros(100),
         1,
         {0, -1},
         with(EntropyState{}, [](EntropyState &e) { e.hold_zero = 1; }),
         3},
        // Error limit 2 covers the range [0, 1]: the magnitude is its middle, only the sign is read.
        {"HybridLimitCoversRange",
         MONO_HYBRID,
         1,
         with(all_medians(16),
              [](EntropyState &e) {
                  e.bitrate_acc[0] = 512u << 16;
                  e.bitrate_delta[0] = 7;
              }),
         "0 1",
         1,
         {-2},
         with(all_medians(16),
              [](EntropyState &e) {
                  e.bitrate_acc[0] = (512u << 16) + 7;
                  e.bitrate_delta[0] = 7;
                  e.error_limit[0] = 2;
                  e.median[0][0] = 14;
                  e.hold_zero = 1;
              }),
         2},
        // Error limit 1 narrows [0, 255] in seven 1 bits to [254, 255], whose middle is 255.
        {"HybridNarrowing",
         MONO_HYBRID,
         1,
         with(all_medians(0xFF0), [](EntropyState &e) { e.bitrate_acc[0] = 256u << 16; }),
         "0 1111111 0",
         1,
         {255},
         with(all_medians(0xFF0),
              [](EntropyState &e) {
                  e.bitrate_acc[0] = 256u << 16;
                  e.error_limit[0] = 1;
                  e.median[0][0] = 4016;
                  e.hold_zero = 1;
              }),
         9},
        // Level 0 with a bit rate of 255 or 256 gives limit 0: the exact code, and the level
        // gains the magnitude's logarithm.
        {"HybridBitrate255IsExact",
         MONO_HYBRID | HYBRID_BITRATE,
         1,
         with(all_medians(16), [](EntropyState &e) { e.bitrate_acc[0] = 255u << 16; }),
         "0 1 0",
         1,
         {1},
         with(all_medians(16),
              [](EntropyState &e) {
                  e.bitrate_acc[0] = 255u << 16;
                  e.slow_level[0] = 256;
                  e.median[0][0] = 14;
                  e.hold_zero = 1;
              }),
         3},
        {"HybridBitrate256IsExact",
         MONO_HYBRID | HYBRID_BITRATE,
         1,
         with(all_medians(16), [](EntropyState &e) { e.bitrate_acc[0] = 256u << 16; }),
         "0 1 0",
         1,
         {1},
         with(all_medians(16),
              [](EntropyState &e) {
                  e.bitrate_acc[0] = 256u << 16;
                  e.slow_level[0] = 256;
                  e.median[0][0] = 14;
                  e.hold_zero = 1;
              }),
         3},
        // The invalid codes: nothing is stored, the state stays, the asked-for values are zeros.
        {"SeventeenOnesStop",
         MONO_FLAG,
         2,
         all_medians(16),
         ones(17) + zeros(15),
         0,
         {0, 0},
         all_medians(16),
         17},
        // A stop in a later value leaves the earlier ones stored, however the data goes on.
        {"StopAfterAValueWithValidDataBeyond",
         MONO_FLAG,
         2,
         all_medians(16),
         "10 1 0" + ones(17) + zeros(16),
         1,
         {1, 0},
         with(all_medians(16),
              [](EntropyState &e) {
                  e.median[0][0] = 14;
                  e.hold_one = 1;
              }),
         21},
        {"RunLengthOf33OnesStops",
         MONO_FLAG,
         2,
         EntropyState{},
         ones(33) + zeros(7),
         0,
         {0, 0},
         EntropyState{},
         33},
        {"CountCodeAfterSixteenOnesStops",
         MONO_FLAG,
         2,
         all_medians(16),
         ones(16) + "0" + ones(33) + zeros(6),
         0,
         {0, 0},
         all_medians(16),
         50},
        // Ones count 2^23 puts the range at [2^31, 2^31 + 255], whose middle wraps; zero bits
        // would narrow it forever, so it stops after 40.
        {"NarrowingStopsAfter40Bits",
         MONO_HYBRID,
         2,
         with(all_medians(0xFF0), [](EntropyState &e) { e.bitrate_acc[0] = 256u << 16; }),
         ones(16) + "0" + ones(24) + "0" + "0000111" + ones(16) + zeros(40 + 7),
         0,
         {0, 0},
         with(all_medians(0xFF0), [](EntropyState &e) { e.bitrate_acc[0] = 256u << 16; }),
         105},
    };
}

class GetWords : public testing::TestWithParam<WordsCase> {};

TEST_P(GetWords, DecodesValuesAndState)
{
    const WordsCase &c = GetParam();
    for (const ResidualVariant *variant : runnable_residual_variants()) {
        SCOPED_TRACE(variant->name);
        TestBitstream data(c.bits);
        WavpackStream wps{};
        wps.header.flags = c.flags;
        wps.entropy = c.before;
        data.open(&wps.wvbits);
        const int32_t channels = (c.flags & MONO_FLAG) ? 1 : 2;
        std::vector<int32_t> buffer(static_cast<size_t>(c.count * channels), SENTINEL);

        EXPECT_EQ(variant->get_words(&wps, channels, c.count, buffer.data()), c.result);
        EXPECT_EQ(buffer, c.values);
        EXPECT_EQ(entropy_difference(wps.entropy, c.after), "");
        if (c.consumed >= 0) {
            EXPECT_EQ(wps.wvbits.error, 0);
            EXPECT_EQ(bits_consumed(wps.wvbits), c.consumed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GetWords, testing::ValuesIn(words_cases()),
                         [](const testing::TestParamInfo<WordsCase> &info) { return info.param.name; });

// The writer codes the values of these cases, from the same state, into the bits the decoder
// reads, and follows the medians as the decoder moves them. A case that ends holding a ones
// count needs one more value whose count is not 0.
TEST(GetWords, TheWriterCodesTheBitsOfTheseCases)
{
    const struct {
        const char *name;
        std::vector<int32_t> next;
    } rows[] = {{"MonoRunAndCarries", {}}, {"SixteenOnesAndCountCode", {20}}};
    const std::vector<WordsCase> cases = words_cases();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const WordsCase &c = *std::find_if(
            cases.begin(), cases.end(), [&](const WordsCase &w) { return std::string(w.name) == row.name; });
        wvw::CoderState start;
        std::copy(&c.before.median[0][0], &c.before.median[0][0] + 6, &start.median[0][0]);
        wvw::ResidualEncoder encoder(start, c.flags);
        for (int32_t value : c.values)
            EXPECT_EQ(encoder.code(value), value);
        for (int k = 0; k < 3; ++k)
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ(encoder.state().median[k][ch], c.after.median[k][ch]) << k << " " << ch;
        for (int32_t value : row.next)
            EXPECT_EQ(encoder.code(value), value);
        wvw::BitWriter read;
        read.text(c.bits);
        const std::string bits = encoder.finish().text();
        EXPECT_EQ(bits.substr(0, static_cast<size_t>(c.consumed)),
                  read.text().substr(0, static_cast<size_t>(c.consumed)));
        if (row.next.empty()) {
            EXPECT_EQ(bits.size(), static_cast<size_t>(c.consumed));
        }
    }
}

TEST(GetWords, ContinuesAZeroRunAcrossCalls)
{
    // A run of five zeros (count code 1110 10), then ones count 0 and sign 1: -1.
    const std::string bits = "111010 0 1" + zeros(8);
    const std::vector<int32_t> expected = {0, 0, 0, 0, 0, -1};

    TestBitstream whole_data(bits);
    WavpackStream whole{};
    whole.header.flags = MONO_FLAG;
    whole_data.open(&whole.wvbits);
    std::vector<int32_t> at_once(6, SENTINEL);
    ASSERT_EQ(get_words(&whole, 1, 6, at_once.data()), 6);
    EXPECT_EQ(at_once, expected);

    TestBitstream split_data(bits);
    WavpackStream split{};
    split.header.flags = MONO_FLAG;
    split_data.open(&split.wvbits);
    std::vector<int32_t> in_parts(6, SENTINEL);
    ASSERT_EQ(get_words(&split, 1, 3, in_parts.data()), 3);
    EXPECT_EQ(split.entropy.zero_run, 3u);
    EXPECT_EQ(bits_consumed(split.wvbits), 6);
    ASSERT_EQ(get_words(&split, 1, 3, in_parts.data() + 3), 3);
    EXPECT_EQ(in_parts, expected);
    EXPECT_EQ(entropy_difference(split.entropy, whole.entropy), "");
    EXPECT_EQ(bits_consumed(split.wvbits), 8);
}

// The truncated binary code of each value as the writer writes it and the reader reads it back,
// taking exactly its bits, whatever follows.
TEST(ReadBoundedCode, TruncatedBinaryCodes)
{
    const struct {
        uint32_t maxcode;
        uint32_t value;
        const char *bits;
    } cases[] = {
        {0, 0, ""},
        {1, 0, "0"},
        {1, 1, "1"},
        {2, 0, "0"},
        {2, 1, "10"},
        {2, 2, "11"},
        {5, 0, "00"},
        {5, 1, "10"},
        {5, 2, "010"},
        {5, 3, "011"},
        {5, 4, "110"},
        {5, 5, "111"},
        {8, 0, "000"},
        {8, 7, "1110"},
        {8, 8, "1111"},
        {0x80000000, 0, "0000000000000000000000000000000"},
        {0x80000000, 0x80000000, "1111111111111111111111111111111 1"},
        {0xFFFFFFFF, 0xFFFFFFFF, "1111111111111111111111111111111 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "maxcode " << c.maxcode << ", value " << c.value);
        wvw::BitWriter written;
        written.bounded(c.value, c.maxcode);
        wvw::BitWriter expected;
        expected.text(c.bits);
        EXPECT_EQ(written.text(), expected.text());
        for (const std::string &after : {zeros(40), ones(40)}) {
            TestBitstream data(std::string(c.bits) + after);
            bs reader;
            data.open(&reader);
            EXPECT_EQ(read_bounded_code(&reader, c.maxcode), c.value);
            EXPECT_EQ(bits_consumed(reader), static_cast<int>(expected.bit_count()));
        }
    }
}

// The decoder's refresh and the writer's independent reading of it, on the same cases.
TEST(RefreshErrorLimits, BitRatesLevelsAndBalance)
{
    const uint32_t BITRATE = HYBRID_FLAG | HYBRID_BITRATE;
    const struct {
        uint32_t flags;
        uint32_t slow_level[2];
        uint32_t bitrate_acc[2];
        int32_t bitrate_delta[2];
        uint32_t error_limit[2];
    } cases[] = {
        {BITRATE | HYBRID_BALANCE, {718592, 784128}, {768u << 16, 1024u << 16}, {0, 0}, {1412, 88}},
        {BITRATE, {718592, 784128}, {768u << 16, 1024u << 16}, {0, 0}, {250, 250}},
        {BITRATE | HYBRID_BALANCE, {718592, 784128}, {100u << 16, 1400u << 16}, {0, 0}, {2000, 2328}},
        {BITRATE | HYBRID_BALANCE, {1168128, 2560}, {1000u << 16, 0}, {0, 0}, {1032, 1}},
        {HYBRID_FLAG, {0, 0}, {(2048u << 16) - 32768, 2304u << 16}, {32768, 0}, {128, 256}},
        {MONO_FLAG | BITRATE, {0, 0}, {255u << 16, 0}, {0, 0}, {0, 77}},
        {MONO_FLAG | BITRATE, {0, 0}, {256u << 16, 0}, {0, 0}, {0, 77}},
        {MONO_FLAG | HYBRID_FLAG, {0, 0}, {(2304u << 16) - 5, 0}, {5, 9}, {256, 77}},
    };
    for (const auto &c : cases) {
        WavpackStream wps{};
        wps.header.flags = c.flags;
        EntropyState &e = wps.entropy;
        for (int ch = 0; ch < 2; ++ch) {
            e.slow_level[ch] = c.slow_level[ch];
            e.bitrate_acc[ch] = c.bitrate_acc[ch];
            e.bitrate_delta[ch] = c.bitrate_delta[ch];
            e.error_limit[ch] = 77;
        }
        wvw::CoderState writer;
        for (int ch = 0; ch < 2; ++ch) {
            writer.slow_level[ch] = c.slow_level[ch];
            writer.bitrate_acc[ch] = c.bitrate_acc[ch];
            writer.bitrate_delta[ch] = c.bitrate_delta[ch];
            writer.error_limit[ch] = 77;
        }
        refresh_error_limits(&wps);
        wvw::refresh_limits(writer, c.flags);
        const bool mono = c.flags & MONO_FLAG;
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << ", acc " << c.bitrate_acc[0]);
        for (int ch = 0; ch < 2; ++ch) {
            const uint32_t acc = c.bitrate_acc[ch] + (mono && ch ? 0 : uint32_t(c.bitrate_delta[ch]));
            EXPECT_EQ(e.error_limit[ch], c.error_limit[ch]) << ch;
            EXPECT_EQ(e.bitrate_acc[ch], acc) << ch;
            EXPECT_EQ(writer.error_limit[ch], c.error_limit[ch]) << "the writer's reading, " << ch;
            EXPECT_EQ(writer.bitrate_acc[ch], acc) << "the writer's reading, " << ch;
        }
    }
}

// get_words and the plain decoder on copies of the same payload, from the same state. The
// streams point into the payloads, so a pair stays where it was made.
struct DecoderPair {
    TestBitstream fast_data;
    TestBitstream plain_data;
    WavpackStream fast{};
    WavpackStream plain{};

    template <typename Payload>
    DecoderPair(const Payload &payload, uint32_t flags, const EntropyState &e)
        : fast_data(payload), plain_data(payload)
    {
        fast.header.flags = flags;
        fast.entropy = e;
        fast_data.open(&fast.wvbits);
        plain = fast;
        plain_data.open(&plain.wvbits);
    }
    DecoderPair(const DecoderPair &) = delete;
    DecoderPair &operator=(const DecoderPair &) = delete;
};

TEST(GetWords, MatchesThePlainDecoderOnRandomData)
{
    for (const ResidualVariant *variant : runnable_residual_variants()) {
        SCOPED_TRACE(variant->name);
        std::mt19937 rng(4242);
        auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        const uint32_t modes[] = {0, HYBRID_FLAG, HYBRID_FLAG | HYBRID_BITRATE,
                                  HYBRID_FLAG | HYBRID_BITRATE | HYBRID_BALANCE};
        // Medians from zero-run size to wrapping size.
        const uint32_t median_ranges[] = {2, 512, 1u << 20, 0xFFFFFFFF};
        // Bytes from random data, with runs of zeros and ones for zero runs and long counts.
        auto random_byte = [&]() -> unsigned char {
            const uint32_t kind = below(8);
            return kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<unsigned char>(rng());
        };

        for (int round = 0; round < 4000; ++round) {
            const uint32_t flags = modes[below(4)] | (below(2) ? MONO_FLAG : 0);
            const int32_t channels = (flags & MONO_FLAG) ? 1 : 2;
            std::vector<unsigned char> payload(1 + below(96));
            for (auto &byte : payload)
                byte = random_byte();

            EntropyState e{};
            for (auto &row : e.median)
                for (uint32_t &median : row)
                    median = below(median_ranges[below(4)]);
            const uint32_t holds = below(3);
            e.hold_one = holds == 1;
            e.hold_zero = holds == 2;
            e.zero_run = below(4) ? 0 : below(8);
            for (int ch = 0; ch < 2; ++ch) {
                e.slow_level[ch] = below(1u << 22);
                e.bitrate_acc[ch] = static_cast<uint32_t>(rng());
                e.bitrate_delta[ch] = static_cast<int32_t>(below(1u << 18)) - (1 << 17);
                e.error_limit[ch] = below(2) ? 0 : below(4096);
            }

            DecoderPair pair(payload, flags, e);
            WavpackStream &fast = pair.fast;
            WavpackStream &plain = pair.plain;
            for (int call = 0; call < 3; ++call) {
                const int32_t count = static_cast<int32_t>(below(24));
                std::vector<int32_t> fast_out(static_cast<size_t>(count * channels), SENTINEL);
                std::vector<int32_t> plain_out(fast_out.size(), -SENTINEL);
                const int32_t fast_result = variant->get_words(&fast, channels, count, fast_out.data());
                const int32_t plain_result =
                    reference_get_words(&plain, channels, count, plain_out.data(), OnesCountRead::bit_by_bit);
                ASSERT_EQ(fast_result, plain_result) << "round " << round << ", call " << call;
                ASSERT_EQ(fast_out, plain_out) << "round " << round << ", call " << call;
                ASSERT_EQ(entropy_difference(fast.entropy, plain.entropy), "")
                    << "round " << round << ", call " << call;
                // Peeking loads bytes early, so the readers agree on the bits taken while data is left.
                if (!fast.wvbits.error && !plain.wvbits.error) {
                    ASSERT_EQ(bits_consumed(fast.wvbits), bits_consumed(plain.wvbits))
                        << "round " << round << ", call " << call;
                }
            }
        }
    }
}

// A value that opens with a run of ones of each length, from none to past the longest valid
// count, under each hold and in each kind of block, with enough data after it that the loop
// takes its fast path: the ones count's arithmetic on the window, its hand-over to the
// general path at 8 ones and the stops must give what the plain decoder gives.
TEST(GetWords, MatchesThePlainDecoderOnRunsOfOnes)
{
    for (const ResidualVariant *variant : runnable_residual_variants()) {
        SCOPED_TRACE(variant->name);
        std::mt19937 rng(1616);
        std::string tail;
        for (int bit = 0; bit < 480; ++bit)
            tail += (rng() & 1) ? '1' : '0';
        const uint32_t kinds[] = {0, MONO_FLAG, HYBRID_FLAG, MONO_FLAG | HYBRID_FLAG | HYBRID_BITRATE};
        for (const uint32_t flags : kinds) {
            const int32_t channels = (flags & MONO_FLAG) ? 1 : 2;
            for (int holds = 0; holds < 3; ++holds) {
                for (int run = 0; run <= 40; ++run) {
                    SCOPED_TRACE(testing::Message()
                                 << "flags " << flags << ", holds " << holds << ", run " << run);
                    EntropyState e = all_medians(256);
                    e.hold_one = holds == 1;
                    e.hold_zero = holds == 2;
                    e.bitrate_acc[0] = e.bitrate_acc[1] = 512u << 16;
                    DecoderPair pair(ones(run) + "0" + tail, flags, e);
                    WavpackStream &fast = pair.fast;
                    WavpackStream &plain = pair.plain;

                    const int32_t count = 12;
                    std::vector<int32_t> fast_out(static_cast<size_t>(count * channels), SENTINEL);
                    std::vector<int32_t> plain_out(fast_out.size(), -SENTINEL);
                    ASSERT_EQ(variant->get_words(&fast, channels, count, fast_out.data()),
                              reference_get_words(&plain, channels, count, plain_out.data(),
                                                  OnesCountRead::peeked_byte));
                    ASSERT_EQ(fast_out, plain_out);
                    ASSERT_EQ(entropy_difference(fast.entropy, plain.entropy), "");
                    ASSERT_EQ(first_difference(reader_fields(fast.wvbits, plain.wvbits)), "");
                }
            }
        }
    }
}

// A reader over bytes streamed from an input through a small window, as block setup opens it
// for a bitstream too large for memory: windows of a few bytes refill in the middle of values.
struct StreamedBits {
    TalvernMemoryStream input;
    std::vector<unsigned char> window;

    StreamedBits(const std::vector<unsigned char> &payload, size_t window_size, unsigned long max_chunk)
        : input(payload, max_chunk), window(window_size)
    {
    }

    void open(bs *reader, uint32_t file_bytes)
    {
        bs_open_read(reader, window.data(), window.data() + window.size(), &input, file_bytes);
    }
};

// The whole reader record, relative to its window, and what it has taken from its input.
std::string reader_difference(const bs &a, StreamedBits &a_data, const bs &b, StreamedBits &b_data)
{
    std::vector<FieldPair> fields = reader_fields(a, b);
    fields.push_back({"input position", static_cast<long long>(a_data.input.GetPosition()),
                      static_cast<long long>(b_data.input.GetPosition())});
    fields.push_back({"input reads", static_cast<long long>(a_data.input.read_calls()),
                      static_cast<long long>(b_data.input.read_calls())});
    const std::string difference = first_difference(fields);
    if (difference.empty() && a_data.window != b_data.window)
        return "window bytes";
    return difference;
}

// A streamed bitstream decoded call after call by the loop and by the plain decoder, which
// must agree after each call on the result, the values, the entropy state and the whole reader.
void expect_streams_alike(const ResidualVariant &variant, uint32_t flags, const EntropyState &e,
                          const std::vector<unsigned char> &payload, uint32_t file_bytes, size_t window_size,
                          unsigned long max_chunk, const std::vector<int32_t> &counts, int round)
{
    const int32_t channels = (flags & MONO_FLAG) ? 1 : 2;
    StreamedBits fast_data(payload, window_size, max_chunk);
    StreamedBits plain_data(payload, window_size, max_chunk);
    WavpackStream fast{};
    fast.header.flags = flags;
    fast.entropy = e;
    fast_data.open(&fast.wvbits, file_bytes);
    WavpackStream plain = fast;
    plain_data.open(&plain.wvbits, file_bytes);

    for (size_t call = 0; call < counts.size(); ++call) {
        const int32_t count = counts[call];
        std::vector<int32_t> fast_out(static_cast<size_t>(count * channels), SENTINEL);
        std::vector<int32_t> plain_out(fast_out.size(), -SENTINEL);
        const int32_t fast_result = variant.get_words(&fast, channels, count, fast_out.data());
        const int32_t plain_result =
            reference_get_words(&plain, channels, count, plain_out.data(), OnesCountRead::peeked_byte);
        ASSERT_EQ(fast_result, plain_result) << "round " << round << ", call " << call;
        ASSERT_EQ(fast_out, plain_out) << "round " << round << ", call " << call;
        ASSERT_EQ(entropy_difference(fast.entropy, plain.entropy), "")
            << "round " << round << ", call " << call;
        ASSERT_EQ(reader_difference(fast.wvbits, fast_data, plain.wvbits, plain_data), "")
            << "round " << round << ", call " << call;
    }
}

// Every median below limit, and hold_one, hold_zero or neither.
template <typename Below> void draw_medians_and_holds(EntropyState &e, uint32_t limit, Below &below)
{
    for (auto &row : e.median)
        for (uint32_t &median : row)
            median = below(limit);
    const uint32_t holds = below(3);
    e.hold_one = holds == 1;
    e.hold_zero = holds == 2;
}

TEST(GetWords, LeavesTheStreamedReaderAsThePlainDecoderDoes)
{
    for (const ResidualVariant *variant : runnable_residual_variants()) {
        SCOPED_TRACE(variant->name);
        std::mt19937 rng(777);
        auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        const uint32_t modes[] = {0, HYBRID_FLAG, HYBRID_FLAG | HYBRID_BITRATE,
                                  HYBRID_FLAG | HYBRID_BITRATE | HYBRID_BALANCE};

        for (int round = 0; round < 3000; ++round) {
            const uint32_t flags = modes[below(4)] | (below(2) ? MONO_FLAG : 0);
            // Mostly small values, so that many values fit in a window and calls end anywhere.
            std::vector<unsigned char> payload(1 + below(200));
            const uint32_t zero_bias = below(4);
            for (auto &byte : payload)
                byte = static_cast<unsigned char>(rng() & (below(4) < zero_bias ? 0x11 : 0xFF));
            const uint32_t file_bytes = static_cast<uint32_t>(payload.size()) - below(3);

            EntropyState e{};
            const uint32_t median_limit = below(2) ? 64 : 4096;
            draw_medians_and_holds(e, median_limit, below);
            e.zero_run = below(4) ? 0 : below(5);
            for (int ch = 0; ch < 2; ++ch) {
                e.slow_level[ch] = below(1u << 20);
                e.bitrate_acc[ch] = below(1u << 26);
                e.bitrate_delta[ch] = static_cast<int32_t>(below(1u << 12)) - (1 << 11);
            }

            const size_t window_size = 1 + below(24);
            const unsigned long max_chunk = below(8);
            std::vector<int32_t> counts(6);
            for (int32_t &count : counts)
                count = static_cast<int32_t>(below(12));
            ASSERT_NO_FATAL_FAILURE(expect_streams_alike(*variant, flags, e, payload, file_bytes, window_size,
                                                         max_chunk, counts, round));
        }

        // Long bitstreams through windows of the usual sizes, so that most values take the loop's
        // fast path, runs of zeros start and end on it, and the window is handed back after long
        // stretches of it: noise, quiet data that keeps the medians in zero-run mode, and mixtures;
        // in hybrid blocks error limits from 1 to a few thousand, as real bit rates give.
        for (int round = 0; round < 150; ++round) {
            const uint32_t flags = modes[below(4)] | (below(2) ? MONO_FLAG : 0);
            const uint32_t kind = below(3);
            std::vector<unsigned char> payload(1000 + below(5000));
            for (auto &byte : payload) {
                const uint32_t pick = below(16);
                if (kind == 0)
                    byte = static_cast<unsigned char>(rng());
                else if (kind == 1)
                    byte = pick < 13 ? 0x00 : static_cast<unsigned char>(rng() & 0x5B);
                else
                    byte = pick < 2 ? 0x00 : pick < 4 ? 0xFF : static_cast<unsigned char>(rng());
            }

            EntropyState e{};
            draw_medians_and_holds(e, kind == 1 ? 4 : 1u << (12 + below(9)), below);
            e.zero_run = below(4) ? 0 : below(40);
            for (int ch = 0; ch < 2; ++ch) {
                e.slow_level[ch] = below(1u << 20);
                e.bitrate_acc[ch] = below(3500) << 16;
                e.bitrate_delta[ch] = static_cast<int32_t>(below(1u << 10)) - (1 << 9);
            }

            const size_t window_size = 64 + below(961);
            std::vector<int32_t> counts(8);
            for (int32_t &count : counts)
                count = static_cast<int32_t>(1 + below(300));
            ASSERT_NO_FATAL_FAILURE(expect_streams_alike(*variant, flags, e, payload,
                                                         static_cast<uint32_t>(payload.size()), window_size,
                                                         0, counts, round));
        }
    }
}

// TALVERN_RESIDUALS names the variant in use when the processor has it; the scalar one it
// always has.
TEST(ResidualVariant, VariantInUseIsSupportedAndTheOneAskedFor)
{
    const ResidualVariant *in_use = residual_variant();
    ASSERT_NE(in_use, nullptr);
    EXPECT_TRUE(in_use->supported());
    EXPECT_TRUE(residual_variants[0].supported());
    std::printf("residual variant in use: %s\n", in_use->name);
    const char *wanted = std::getenv("TALVERN_RESIDUALS");
    for (const ResidualVariant &variant : residual_variants) {
        if (wanted && std::string(wanted) == variant.name && variant.supported()) {
            EXPECT_EQ(in_use, &variant);
        }
    }
}

} // namespace
