// The decorrelation passes built for AVX-512: the stereo and the mono passes as wavefronts of
// passes across the lanes of a register; the stereo calls the wavefront does not take as the other
// builds run them, in this build's encoding.
#include "decorrelation_wavefront_avx512.h"
#include "decorrelation_wavefront_mono_avx512.h"

void decorr_stereo_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!wavefront_stereo(passes, num_terms, buffer, count) &&
        !fused_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_scalar(passes, num_terms, buffer, count);
}

void decorr_mono_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    wavefront_mono(passes, num_terms, buffer, count);
}
