// The decorrelation passes built for AVX2: the fused passes of the SSE4.1 build in the
// three-operand encoding, which saves the register copies; the mono passes as a wavefront across
// the lanes of one or two registers, and the stereo passes of the lists it runs faster as one across
// two to four.
#include "decorrelation_sse.h"
#include "decorrelation_wavefront_avx2.h"
#include "decorrelation_wavefront_mono_avx2.h"

void decorr_stereo_passes_avx2(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!wavefront_stereo_avx2(passes, num_terms, buffer, count) &&
        !fused_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_scalar(passes, num_terms, buffer, count);
}

void decorr_mono_passes_avx2(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    wavefront_mono_avx2(passes, num_terms, buffer, count);
}
