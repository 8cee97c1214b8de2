// The fused decorrelation passes built for SSE4.1.
#include "decorrelation_sse.h"

void decorr_stereo_passes_sse41(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (!fused_stereo(passes, num_terms, buffer, count))
        decorr_stereo_passes_scalar(passes, num_terms, buffer, count);
}

void decorr_mono_passes_sse41(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    // Mono has no plain fallback here, unlike stereo.
    fused_mono(passes, num_terms, buffer, count);
}
