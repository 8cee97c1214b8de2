// The fused decorrelation passes built for AVX-512: the stereo passes as a wavefront of passes in
// the lanes of one register. The calls it does not take, and mono, go to the AVX2 build; of the
// SSE passes this file runs only what the wavefront falls back on within a call, so the routines
// of whole calls in the shared header go unused here.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "decorrelation_wavefront.h"

void decorr_stereo_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!wavefront_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_avx2(passes, num_terms, buffer, count);
}

void decorr_mono_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    decorr_mono_passes_avx2(passes, num_terms, buffer, count);
}
