// The fixed-point logarithm and exponent of the decoder's log scale (a value v >= 1 is
// 256 * (log2 v + 1)) and the bit length, with their tables. A library of their own, so that the
// stream writer stores its logarithms with the functions that expand them, without the engine.
#pragma once

#include <bit>
#include <cstdint>

extern const uint8_t bit_length_table[256];
extern const uint8_t log2_fraction_table[256];
extern const uint8_t exp2_fraction_table[256];
extern const uint8_t trailing_ones_table[256];
int32_t exp2s(int32_t log);

// The number of significant bits of v, 0 to 32.
inline int bit_length(uint32_t v)
{
    if (v < 0x100)
        return bit_length_table[v];
    if (v < 0x10000)
        return bit_length_table[v >> 8] + 8;
    if (v < 0x1000000)
        return bit_length_table[v >> 16] + 16;
    return bit_length_table[v >> 24] + 24;
}

// Logarithm of value on the scale above, 0 to 8447: the bit length of v = value + value / 512
// (modulo 2^32) and the fraction of the 8 bits after its leading 1, missing low bits zero. The
// doubled v, normalised to bit 63, has those 8 bits at bits 62 to 55 and no stray 1 below v's
// own bits; or-ing 1 in only for the count makes the bit length of 0 come out as 0 without a
// branch.
inline int32_t approx_log2(uint32_t value)
{
    const uint32_t v = value + (value >> 9);
    const uint64_t twice = 2 * uint64_t{v};
    const int zeros = std::countl_zero(twice | 1);
    const uint32_t fraction = static_cast<uint32_t>((twice << zeros) >> 55) & 0xFF;
    return (63 - zeros) * 256 + log2_fraction_table[fraction];
}
