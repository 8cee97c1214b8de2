// Output fixups: shifts, hybrid clipping, 32-bit integer restoration and float reconstruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "wavpack.h"
#include "wavpack_writer.h"

namespace {

// The count is moved into place without a mask, so one too wide for its field would spill into
// other flags; the largest count used here is 31.
constexpr uint32_t shift_of(uint32_t shift)
{
    return shift << SHIFT_LSB;
}

// The four values go one for one into the int32_* fields of the stream. In the table {0, 1, 2, 3}
// means no sent bits, 1 zero, 2 ones and 3 dups, and {} sets all four to 0.
struct Int32Info {
    uint8_t sent_bits, zeros, ones, dups;
};

struct FixupCase {
    const char *what;
    // The low bits choose the sample width by which hybrid rows clip: 0 for 8-bit, 1 for 16-bit, 2
    // for 24-bit, 3 for 32-bit.
    uint32_t flags; // MONO_FLAG is added
    Int32Info int32;
    int32_t value;
    int32_t fixed;
};

// Hybrid rows clip to limits already shifted down, then shift up: with 16 bits and shift 4, 32767
// >> 4 is 2047, so 2048 ends as 2047 * 16 = 32752. In lossless rows without sent bits, ones fill
// the low bits: 5 with 3 ones is 5 * 8 + 7 = 47. With sent bits or in hybrid mode the counts only
// add to the shift: 2 sent bits, 1 zero and shift 1 turn 3 into 3 << 4 = 48. The total counts
// modulo 32, so 31 + 2 shifts by 1.
const FixupCase fixup_cases[] = {
    {"16-bit lossless, no shift", 1, {}, -12345, -12345},
    {"16-bit lossless, no shift, extreme", 1, {}, INT32_MIN, INT32_MIN},
    {"shift 4 multiplies by 16", 1 | shift_of(4), {}, -3, -48},
    {"shift 4 wraps", 1 | shift_of(4), {}, 0x10000001, 16},
    {"hybrid 16-bit clips high", 1 | HYBRID_FLAG, {}, 40000, 32767},
    {"hybrid 16-bit clips low", 1 | HYBRID_FLAG, {}, -40000, -32768},
    {"hybrid 16-bit shift 4, in range", 1 | HYBRID_FLAG | shift_of(4), {}, 100, 1600},
    {"hybrid 16-bit shift 4, max_value", 1 | HYBRID_FLAG | shift_of(4), {}, 2047, 32752},
    {"hybrid 16-bit shift 4, above", 1 | HYBRID_FLAG | shift_of(4), {}, 2048, 32752},
    {"hybrid 16-bit shift 4, min_value", 1 | HYBRID_FLAG | shift_of(4), {}, -2048, -32768},
    {"hybrid 16-bit shift 4, below", 1 | HYBRID_FLAG | shift_of(4), {}, -2049, -32768},
    {"hybrid 8-bit clips before shifting", 0 | HYBRID_FLAG | shift_of(1), {}, 200, 126},
    {"hybrid 8-bit clips low", 0 | HYBRID_FLAG, {}, -129, -128},
    {"hybrid 24-bit", 2 | HYBRID_FLAG, {}, 9000000, 8388607},
    {"hybrid 32-bit keeps the extremes", 3 | HYBRID_FLAG, {}, INT32_MIN, INT32_MIN},
    {"int32 ones", 3 | INT32_DATA, {0, 0, 3, 0}, 5, 47},
    {"int32 ones of -1", 3 | INT32_DATA, {0, 0, 3, 0}, -1, -1},
    {"int32 dups of odd", 3 | INT32_DATA, {0, 0, 0, 2}, 5, 23},
    {"int32 dups of even", 3 | INT32_DATA, {0, 0, 0, 2}, 4, 16},
    {"int32 zeros come first", 3 | INT32_DATA, {0, 1, 2, 3}, 3, 6},
    {"int32 ones come before dups", 3 | INT32_DATA, {0, 0, 1, 3}, 2, 5},
    {"int32 restoration, then SHIFT", 3 | INT32_DATA | shift_of(2), {0, 4, 0, 0}, 3, 192},
    {"int32 sent bits: counts join the shift", 3 | INT32_DATA | shift_of(1), {2, 1, 0, 0}, 3, 48},
    {"int32 hybrid: counts join the shift", 3 | INT32_DATA | HYBRID_FLAG, {0, 2, 0, 0}, 5, 20},
    {"int32 hybrid: clipped after the sum", 1 | INT32_DATA | HYBRID_FLAG, {0, 0, 1, 0}, 20000, 32766},
    {"total shift 32 shifts by 0", 3 | INT32_DATA | shift_of(31), {1, 0, 0, 0}, 5, 5},
    {"total shift 33 shifts by 1", 3 | INT32_DATA | shift_of(31), {2, 0, 0, 0}, 5, 10},
};

TEST(FixupsTest, IntegerFixups)
{
    for (const FixupCase &c : fixup_cases) {
        SCOPED_TRACE(c.what);
        WavpackStream wps{};
        // A mono frame is one value, so the frame count of 1 below covers exactly the single
        // variable; a stereo frame would reach past it.
        wps.header.flags = c.flags | MONO_FLAG;
        wps.int32_sent_bits = c.int32.sent_bits;
        wps.int32_zeros = c.int32.zeros;
        wps.int32_ones = c.int32.ones;
        wps.int32_dups = c.int32.dups;
        int32_t value = c.value;
        fixup_block_samples(&wps, &value, 1);
        EXPECT_EQ(value, c.fixed);
    }
}

TEST(FixupsTest, StereoFramesHoldTwoValues)
{
    for (uint32_t mono : {0u, MONO_FLAG}) {
        WavpackStream wps{};
        wps.header.flags = 1 | shift_of(1) | mono;
        // Two frames cover four values in stereo and two in mono. The values behind them must stay
        // as they are, which shows a loop that runs too far.
        int32_t values[5] = {1, 2, 3, 4, 5};
        fixup_block_samples(&wps, values, 2);
        const int32_t stereo_fixed[5] = {2, 4, 6, 8, 5}, mono_fixed[5] = {2, 4, 3, 4, 5};
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(values[i], mono ? mono_fixed[i] : stereo_fixed[i]) << i;
    }
}

struct FloatCase {
    const char *what;
    uint8_t max_exp, shift, flags;
    int32_t value;
    // The expected float as its raw 32 bits, so the comparison is exact and also tells signs and
    // infinities apart.
    uint32_t pattern;
};

// A value is shifted left until bit 23 is set, and the exponent drops by one for each shift. With
// max_exp 127, 1 takes 23 shifts to exponent 104, and 104 << 23 is 0x34000000. With max_exp 3 the
// exponent reaches 0 after the value has moved only two places, leaving 4, or 7 when ones are
// shifted in.
const FloatCase float_cases[] = {
    {"zero", 127, 0, 0, 0, 0},
    {"2^23 is 1.0", 127, 0, 0, 1 << 23, 0x3F800000},
    {"-2^22 is -0.5", 127, 0, 0, -(1 << 22), 0xBF000000},
    {"3 * 2^22 is 1.5", 127, 0, 0, 3 << 22, 0x3FC00000},
    {"2^24 is +infinity", 127, 0, 0, 1 << 24, 0x7F800000},
    {"-2^24 is -infinity", 127, 0, 0, -(1 << 24), 0xFF800000},
    {"max_exp 0 never normalises", 0, 0, 0, 0x12345, 0x00012345},
    {"max_exp 0, negative", 0, 0, 0, -5, 0x80000005},
    {"1 takes 23 shifts", 127, 0, 0, 1, 0x34000000},
    {"1 with shifted ones", 127, 0, FLOAT_SHIFT_ONES, 1, 0x347FFFFF},
    {"float_shift applies first", 127, 1, 0, 1 << 22, 0x3F800000},
    {"exponent stops at 0", 3, 0, 0, 1, 0x00000004},
    {"exponent stops at 0, shifted ones", 3, 0, FLOAT_SHIFT_ONES, 1, 0x00000007},
    {"ones only where bits moved", 127, 0, FLOAT_SHIFT_ONES, 1 << 23, 0x3F800000},
};

TEST(FixupsTest, FloatValues)
{
    for (const FloatCase &c : float_cases) {
        SCOPED_TRACE(c.what);
        WavpackStream wps{};
        wps.float_max_exp = c.max_exp;
        wps.float_shift = c.shift;
        wps.float_flags = c.flags;
        int32_t value = c.value;
        // The integer is overwritten in place by the bits of the float, hence the cast to unsigned
        // before comparing.
        float_values(&wps, &value, 1);
        EXPECT_EQ(static_cast<uint32_t>(value), c.pattern);
    }
}

TEST(FixupsTest, FloatValuesOfRandomValuesMatchOneBitAtATime)
{
    // The fixed seed repeats the same trials on every run, so a failure can be reproduced.
    std::mt19937 rng(23);
    for (int trial = 0; trial < 20000; trial++) {
        // About three trials in four use exponents 100 to 139. The others take any byte, which
        // brings in exponents that run out before bit 23 is reached.
        const uint8_t max_exp = static_cast<uint8_t>(rng() % 4 ? 100 + rng() % 40 : rng());
        const uint8_t shift = static_cast<uint8_t>(rng() % 4 ? 0 : rng() % 40);
        const uint8_t flags = static_cast<uint8_t>(rng() % 2 ? FLOAT_SHIFT_ONES : 0);
        // Drawing the width first makes short values as frequent as long ones; plain 32-bit draws
        // would nearly all lie above 2^24. The width is 1 to 32, which keeps the shift below
        // within 0 to 31.
        const int bits = 1 + static_cast<int>(rng() % 32);
        const uint32_t value = static_cast<uint32_t>(rng()) >> (32 - bits);
        // The negation is done in unsigned arithmetic because the value may use all 32 bits, where
        // a signed negation could overflow.
        const uint32_t signed_value = rng() % 2 ? 0u - value : value;
        WavpackStream wps{};
        wps.float_max_exp = max_exp;
        wps.float_shift = shift;
        wps.float_flags = flags;
        int32_t got = static_cast<int32_t>(signed_value);
        float_values(&wps, &got, 1);
        ASSERT_EQ(static_cast<uint32_t>(got), wvw::float_bits(signed_value, max_exp, shift, flags))
            << "value " << signed_value << " max_exp " << int{max_exp} << " shift " << int{shift} << " flags "
            << int{flags};
    }
}

// A float block takes no shift, clip or integer restoration, only float_values.
TEST(FixupsTest, FloatBlockOnlyBecomesFloats)
{
    WavpackStream wps{};
    wps.header.flags = 3 | MONO_FLAG | FLOAT_DATA | HYBRID_FLAG | INT32_DATA | shift_of(3);
    // Two zeros or the shift of 3 would each move 2^23 away from the value that gives exactly 1.0,
    // so the expected pattern shows that neither was applied.
    wps.int32_zeros = 2;
    wps.float_max_exp = 127;
    int32_t value = 1 << 23;
    fixup_block_samples(&wps, &value, 1);
    EXPECT_EQ(static_cast<uint32_t>(value), 0x3F800000u);
}

struct NormalizeCase {
    const char *what;
    int delta_exp;
    uint32_t pattern, normalized;
};

// A new exponent of 0 or less gives +0.0 and loses the sign; one of 255 or more gives infinity and
// keeps it. In between only the exponent field changes: 0xE4012345 has exponent 200, and 190 makes
// it 0xDF012345. An input exponent of 0 gives +0.0 even when the delta is positive.
const NormalizeCase normalize_cases[] = {
    {"delta 0 keeps even a NaN", 0, 0x7FC00001, 0x7FC00001},
    {"exponent 5 minus 10 is +0.0", -10, 0x82812345, 0x00000000},
    {"exponent 200 minus 10", -10, 0xE4012345, 0xDF012345},
    {"exponent 127 minus 127 is +0.0", -127, 0x3F800000, 0x00000000},
    {"exponent 0 is +0.0", 10, 0x80000005, 0x00000000},
    {"exponent 200 plus 60 is infinity", 60, 0xE4012345, 0xFF800000},
    {"exponent 245 plus 10 is infinity", 10, 0x7A800000, 0x7F800000},
    {"exponent 244 plus 10", 10, 0x7A000001, 0x7F000001},
    {"a NaN becomes infinity", 1, 0xFFC00001, 0xFF800000},
};

TEST(FixupsTest, FloatNormalize)
{
    for (const NormalizeCase &c : normalize_cases) {
        SCOPED_TRACE(c.what);
        int32_t value = static_cast<int32_t>(c.pattern);
        float_normalize(&value, 1, c.delta_exp);
        EXPECT_EQ(static_cast<uint32_t>(value), c.normalized);
    }
}

// Every variant of the hybrid clipping the processor has gives the plain one's values, for every
// sample range and shift, on values inside, at and beyond the bounds, at any length and offset.
TEST(FixupsTest, ClipVariantsEqualThePlainClip)
{
    const int32_t lowest[] = {-128, -32768, -8388608, INT32_MIN};
    const int32_t highest[] = {127, 32767, 8388607, INT32_MAX};
    std::mt19937 rng(26);
    for (const ClipVariant &variant : clip_variants) {
        if (!variant.supported()) {
            std::printf("clip variant %s: not on this processor, skipped\n", variant.name);
            continue;
        }
        SCOPED_TRACE(variant.name);
        for (int trial = 0; trial < 2000; trial++) {
            const int bytes = trial % 4;
            const unsigned shift = static_cast<unsigned>(rng() % 32);
            const int32_t low = lowest[bytes] >> shift, high = highest[bytes] >> shift;
            const uint32_t n = rng() % 40;
            std::vector<int32_t> values(n);
            for (int32_t &v : values) {
                switch (rng() % 4) {
                case 0:
                    v = static_cast<int32_t>(rng());
                    break;
                case 1:
                    v = static_cast<int32_t>(static_cast<uint32_t>(rng() % 2 ? low : high) + rng() % 3 - 1);
                    break;
                default:
                    v = static_cast<int32_t>(rng() % 65536) - 32768;
                }
            }
            std::vector<int32_t> plain = values;
            clip_values_plain(plain.data(), n, low, high, shift);
            variant.clip(values.data(), n, low, high, shift);
            ASSERT_EQ(values, plain) << "bytes " << bytes + 1 << ", shift " << shift << ", " << n
                                     << " values";
        }
    }
}

} // namespace
