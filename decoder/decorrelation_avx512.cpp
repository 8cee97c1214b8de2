// The fused decorrelation passes built for AVX-512: the stereo passes as a wavefront of passes in
// the lanes of one register; the calls it does not take, and mono, the same code as the AVX2 build.
#include "decorrelation_wavefront.h"

void decorr_stereo_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!wavefront_stereo(passes, num_terms, buffer, count) && !fused_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_plain(passes, num_terms, buffer, count);
}

void decorr_mono_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    fused_mono(passes, num_terms, buffer, count);
}
