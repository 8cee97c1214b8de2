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

// Linear value of the non-negative logarithm held in x, modulo 2^32.
inline uint32_t exp2_magnitude(uint32_t x)
{
    const uint32_t mantissa = 256u + exp2_fraction_table[x & 0xFF];
    const uint32_t whole = x >> 8;
    if (whole <= 9)
        return mantissa >> (9 - whole);
    // The exact product keeps only its low 32 bits, so shifts of 32 or more leave nothing.
    const uint32_t shift = whole - 9;
    return shift < 32 ? mantissa << shift : 0;
}

// Linear value of a logarithm, its sign kept. Inline: the residual decoder of hybrid blocks
// works out its error limits by it at every frame.
inline int32_t exp2s(int32_t log)
{
    const uint32_t x = static_cast<uint32_t>(log);
    if (log < 0)
        return static_cast<int32_t>(0u - exp2_magnitude(0u - x));
    return static_cast<int32_t>(exp2_magnitude(x));
}
