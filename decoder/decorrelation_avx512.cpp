// The decorrelation passes built for AVX-512: the mono passes as a wavefront across the lanes of
// one register; the stereo passes as the other builds run them.
#include "decorrelation_wavefront_mono.h"

void decorr_stereo_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!fused_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_plain(passes, num_terms, buffer, count);
}

void decorr_mono_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    wavefront_mono(passes, num_terms, buffer, count);
}
