// The variant of the decorrelation passes this process runs: the best one the processor has,
// or the one TALVERN_DECORR names (scalar, sse41, avx2, avx512) when the processor has it. Chosen once,
// at the first call, unless a test or fuzz target picks another: every variant gives the same
// frames and leaves the same pass records, so one may take over from another between any calls.
#include "wavpack.h"

namespace {

bool has_sse41()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1");
}

bool has_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

} // namespace

bool processor_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const DecorrVariant decorr_variants[DECORR_VARIANT_COUNT] = {
    {"scalar", runs_everywhere, decorr_stereo_passes_scalar, decorr_mono_passes_scalar},
    {"sse41", has_sse41, decorr_stereo_passes_sse41, decorr_mono_passes_sse41},
    {"avx2", processor_has_avx2, decorr_stereo_passes_avx2, decorr_mono_passes_avx2},
    {"avx512", has_avx512, decorr_stereo_passes_avx512, decorr_mono_passes_avx512},
};

namespace {

const DecorrVariant *chosen_variant = nullptr;

} // namespace

const DecorrVariant *decorr_variant()
{
    if (!chosen_variant)
        chosen_variant = choose_variant(decorr_variants, "TALVERN_DECORR");
    return chosen_variant;
}

void use_decorr_variant(const DecorrVariant *variant)
{
    chosen_variant = variant;
}

void decorr_stereo_passes(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    decorr_variant()->stereo(passes, num_terms, buffer, count);
}

void decorr_mono_passes(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    decorr_variant()->mono(passes, num_terms, buffer, count);
}
