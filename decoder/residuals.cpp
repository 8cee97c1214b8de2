// The residual decoder for any x86-64 processor, the plain reading of the bounded code and the
// error limits' refresh, and the choice of the build of the decoder's loop this process runs:
// the best one the processor has, or the one TALVERN_RESIDUALS names (scalar, avx2) when the
// processor has it. Chosen once, at the first call, unless a test or fuzz target picks another:
// every variant decodes the same values and leaves the same state, so one may take over from
// another between any calls.
#include <cpuid.h>

#include "residual_loop.h"

namespace {

// The bounded code on the record's own bit operations.
uint32_t bounded_code(bs *reader, uint32_t maxcode)
{
    int length = bit_length(maxcode);
    if (length == 0)
        return 0;
    uint32_t extras = (0xFFFFFFFFu >> (32 - length)) - maxcode;
    uint32_t value = bs_read_bits(reader, length - 1);
    if (value < extras)
        return value;
    return 2 * value - extras + bs_read_bit(reader);
}

// LZCNT has no name that both compilers' feature checks know; its CPUID bit is read directly.
bool has_lzcnt()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) && (ecx & bit_LZCNT);
}

bool has_avx2_bmi()
{
    __builtin_cpu_init();
    return processor_has_avx2() && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           has_lzcnt();
}

} // namespace

int32_t get_words_scalar(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer)
{
    return decode_words(wps, channels, count, buffer);
}

const ResidualVariant residual_variants[RESIDUAL_VARIANT_COUNT] = {
    {"scalar", runs_everywhere, get_words_scalar},
    {"avx2", has_avx2_bmi, get_words_avx2},
};

namespace {

const ResidualVariant *chosen_residual_variant = nullptr;

} // namespace

const ResidualVariant *residual_variant()
{
    if (!chosen_residual_variant)
        chosen_residual_variant = choose_variant(residual_variants, "TALVERN_RESIDUALS");
    return chosen_residual_variant;
}

void use_residual_variant(const ResidualVariant *variant)
{
    chosen_residual_variant = variant;
}

int32_t get_words(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer)
{
    return residual_variant()->get_words(wps, channels, count, buffer);
}

void refresh_error_limits(WavpackStream *wps)
{
    update_error_limits(wps->entropy, wps->header.flags);
}

uint32_t read_bounded_code(bs *reader, uint32_t maxcode)
{
    return bounded_code(reader, maxcode);
}
