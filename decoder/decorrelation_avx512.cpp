// The decorrelation passes built for AVX-512: the stereo and the mono passes as wavefronts of
// passes across the lanes of a register. The stereo calls the wavefront does not take go to the
// AVX2 build; of the SSE passes this file runs only what the wavefronts fall back on within a
// call, so the routines of whole calls in the shared header go unused here.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "decorrelation_wavefront.h"
#include "decorrelation_wavefront_mono.h"

void decorr_stereo_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!wavefront_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_avx2(passes, num_terms, buffer, count);
}

void decorr_mono_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    wavefront_mono(passes, num_terms, buffer, count);
}
