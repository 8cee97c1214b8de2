// The residual decoder's loop built for AVX2 with BMI1, BMI2 and LZCNT: shifts by a register without
// the count in CL, trailing and leading zero counts without the zero input's special case, and
// masks of the low bits in one instruction. The dispatcher runs it only where the processor has
// them all.
#include "residual_loop.h"

int32_t get_words_avx2(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer)
{
    return decode_words(wps, channels, count, buffer);
}
