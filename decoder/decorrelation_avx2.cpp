// The fused decorrelation passes built for AVX2: the same code as the SSE4.1 build, in the
// three-operand encoding, which saves the register copies; and the mono passes as a wavefront
// across the lanes of one or two registers.
#include "decorrelation_kernels.h"
#include "decorrelation_wavefront_avx2.h"

void decorr_stereo_passes_avx2(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!wavefront_stereo_avx2(passes, num_terms, buffer, count) &&
        !fused_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_plain(passes, num_terms, buffer, count);
}

void decorr_mono_passes_avx2(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    wavefront_mono_avx2(passes, num_terms, buffer, count);
}
