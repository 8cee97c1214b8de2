// The fixed-point log and exp functions and their tables.
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "wavpack.h"

TEST(LogExpTables, EveryEntryFollowsItsRule)
{
    for (int i = 0; i < 256; ++i) {
        // The number of bits needed to write i, with 0 for i = 0; for example 11, binary 1011, has
        // 4 bits and 2 trailing ones.
        int bits = 0;
        while ((i >> bits) != 0)
            ++bits;
        int ones = 0;
        while (ones < 8 && ((i >> ones) & 1))
            ++ones;
        // Both fractions are in 256ths and leave out the leading one. For i = 128, 256 * log2(1.5)
        // rounds to 150, and 256 * 2^0.5 rounds to 362, which minus 256 is 106.
        long log_fraction = std::lround(256.0 * std::log2(1.0 + i / 256.0));
        long exp_fraction = std::lround(256.0 * std::exp2(i / 256.0)) - 256;

        EXPECT_EQ(bit_length_table[i], bits) << "i = " << i;
        EXPECT_EQ(trailing_ones_table[i], ones) << "i = " << i;
        EXPECT_EQ(log2_fraction_table[i], log_fraction) << "i = " << i;
        EXPECT_EQ(exp2_fraction_table[i], exp_fraction) << "i = " << i;
    }
}

TEST(LogExpTables, BitLengthUsesTheHighestNonZeroByte)
{
    // Most of the values stand on either side of a byte boundary, where the byte used for the
    // lookup changes.
    const struct {
        uint32_t v;
        int length;
    } cases[] = {{0, 0},        {1, 1},         {0xFF, 8},       {0x100, 9},       {0xFFFF, 16},
                 {0x10000, 17}, {0xFFFFFF, 24}, {0x1000000, 25}, {0x7FFFFFFF, 31}, {0xFFFFFFFF, 32}};
    for (const auto &c : cases)
        EXPECT_EQ(bit_length(c.v), c.length) << "v = " << c.v;
}

TEST(Exp2s, WorkedValues)
{
    // The high part of the logarithm is a bit length and the low 8 bits a fraction. 4000 is 15 *
    // 256 + 160, whose mantissa 256 + 139 = 395 shifted left by 6 gives 25280. Negative logarithms
    // give the negated result of the positive one. From 8448 on the leading one no longer fits
    // into 32 bits, and from 10496 on nothing is left.
    const struct {
        int32_t log;
        uint32_t linear;
    } cases[] = {
        {0, 0},
        {255, 0},
        {256, 1},
        {511, 1},
        {512, 2},
        {2303, 255},
        {2304, 256},
        {2559, 511},
        {2560, 512},
        {4000, 25280},
        {8191, 0x7FC00000},
        {8192, 0x80000000},
        {8447, 0xFF800000},
        {8448, 0},
        {10495, 0x80000000},
        {10496, 0},
        {65535, 0},
        {-1, 0},
        {-255, 0},
        {-256, 0xFFFFFFFF},
        {-300, 0xFFFFFFFF},
        {-2304, 0xFFFFFF00},
        {-5000, 0xFFFA3800},
        {INT32_MIN, 0},
        {INT32_MAX, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(static_cast<uint32_t>(exp2s(c.log)), c.linear) << "log = " << c.log;
}

TEST(ApproxLog2, WorkedValues)
{
    // 1000 becomes 1001 after adding v / 512; its length is 10 and its fraction 244, so the result
    // is 2560 + 247 = 2807. 0xFF803FE0 is the last value whose sum fits: 0xFF803FE1 wraps to 0 and
    // gives 0.
    const struct {
        uint32_t v;
        int32_t log;
    } cases[] = {{0, 0},
                 {1, 256},
                 {2, 512},
                 {3, 662},
                 {255, 2303},
                 {256, 2304},
                 {511, 2559},
                 {512, 2560},
                 {1000, 2807},
                 {65535, 4352},
                 {65536, 4352},
                 {0x7FFFFFFF, 8192},
                 {0xFF000000, 8447},
                 {0xFF803FE0, 8447},
                 {0xFF803FE1, 0},
                 {0xFFFFFFFF, 6143}};
    for (const auto &c : cases)
        EXPECT_EQ(approx_log2(c.v), c.log) << "v = " << c.v;
}

// The logarithm the plain way, with the bit length from the highest non-zero byte and the
// fraction shifted into place on either side of 256.
int32_t plain_approx_log2(uint32_t value)
{
    // The sum may wrap modulo 2^32, and the wrapped value is the one whose logarithm counts.
    const uint32_t v = value + (value >> 9);
    const int length = bit_length(v);
    // Two branches keep both shift counts from going negative. The mask removes the leading one: 3
    // has length 2, 3 << 7 is 0x180, the fraction is 128, and the result is 512 + 150 = 662.
    const uint32_t fraction = v < 256 ? (v << (9 - length)) & 0xFF : (v >> (length - 9)) & 0xFF;
    return length * 256 + log2_fraction_table[fraction];
}

TEST(ApproxLog2, MatchesThePlainFormEverywhere)
{
    // Every value below 2^20, each side of every power of two and of the wrap of v + v / 512, and
    // random values.
    for (uint32_t v = 0; v < (1u << 20); ++v)
        ASSERT_EQ(approx_log2(v), plain_approx_log2(v)) << "v = " << v;
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t power = 1u << bit;
        // Unsigned wrap is harmless at the ends: power - 2 is 0xFFFFFFFF for bit 0, and power * 3
        // / 2 is 0x40000000 for bit 31.
        for (uint32_t near : {power - 2, power - 1, power, power + 1, power + (power >> 9), power * 3 / 2})
            ASSERT_EQ(approx_log2(near), plain_approx_log2(near)) << "v = " << near;
    }
    // The range starts 225 below the first value whose sum wraps and ends when v itself overflows
    // to 0.
    for (uint32_t v = 0xFF803F00; v != 0; ++v)
        ASSERT_EQ(approx_log2(v), plain_approx_log2(v)) << "v = " << v;
    std::mt19937 rng(2718);
    for (int i = 0; i < 1000000; ++i) {
        // The random right shift spreads the samples over all bit lengths instead of mostly 31 and
        // 32.
        const uint32_t v = static_cast<uint32_t>(rng()) >> (rng() % 32);
        ASSERT_EQ(approx_log2(v), plain_approx_log2(v)) << "v = " << v;
    }
}

TEST(LogExp, RoundTrip)
{
    // 114 is the end of the exact range: 115 has logarithm 7 * 256 + 216, whose mantissa 459 >> 2
    // is 114.
    for (uint32_t v = 0; v <= 114; ++v)
        EXPECT_EQ(exp2s(approx_log2(v)), static_cast<int32_t>(v)) << "v = " << v;

    const struct {
        uint32_t v;
        int32_t back;
    } inexact[] = {{115, 114}, {1000, 1000}, {65535, 65536}};
    for (const auto &c : inexact)
        EXPECT_EQ(exp2s(approx_log2(c.v)), c.back) << "v = " << c.v;
}
