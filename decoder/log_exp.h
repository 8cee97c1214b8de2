// The fixed-point logarithm and exponent of the decoder's log scale (a value v >= 1 is
// 256 * (log2 v + 1)) and the bit length, with their tables. A library of their own, so that the
// stream writer stores its logarithms with the functions that expand them, without the engine.
#pragma once

#include <cstdint>

extern const uint8_t bit_length_table[256];
extern const uint8_t log2_fraction_table[256];
extern const uint8_t exp2_fraction_table[256];
extern const uint8_t trailing_ones_table[256];
int32_t exp2s(int32_t log);
int32_t approx_log2(uint32_t value);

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
