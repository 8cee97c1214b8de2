// Output fixups: a block's coded values become final samples, in place. Integer blocks get
// their shift, 32-bit restoration and hybrid clipping; float blocks become IEEE 754 single
// precision bit patterns. Values wrap modulo 2^32 and every shift count is taken modulo 32.
//
// Checker: tests/engine/fixups_test.cpp compares float_values on random values with the
// writer's one-bit-at-a-time reading of it (wvw::float_bits), and every variant of the hybrid
// clipping with the plain one.
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "wavpack.h"

namespace {

constexpr uint32_t FLOAT_SIGN = 0x80000000u;
constexpr uint32_t FLOAT_EXPONENT = 0x7F800000u;
constexpr uint32_t FLOAT_MANTISSA = 0x007FFFFFu;
constexpr int FLOAT_EXPONENT_LSB = 23;
constexpr uint32_t FLOAT_HIDDEN_BIT = 0x00800000u;
constexpr uint32_t FLOAT_NORMAL_BITS = 0x00FFFFFFu; // the hidden bit and the ones below it

int32_t wrap(uint32_t v)
{
    return static_cast<int32_t>(v);
}

uint32_t shifted_left(uint32_t v, unsigned count)
{
    return v << (count & 31);
}

// Appends the low bits that a 32-bit integer stream did not send, by the first of its
// zeros/ones/dups counts that is set.
void restore_int32(const WavpackStream *wps, int32_t *buffer, uint32_t n)
{
    if (wps->int32_zeros) {
        for (uint32_t i = 0; i < n; i++)
            buffer[i] = wrap(shifted_left(static_cast<uint32_t>(buffer[i]), wps->int32_zeros));
    } else if (wps->int32_ones) {
        for (uint32_t i = 0; i < n; i++)
            buffer[i] = wrap(shifted_left(static_cast<uint32_t>(buffer[i]) + 1, wps->int32_ones) - 1);
    } else {
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t v = static_cast<uint32_t>(buffer[i]);
            const uint32_t low = v & 1;
            buffer[i] = wrap(shifted_left(v + low, wps->int32_dups) - low);
        }
    }
}

// The sample range of a hybrid block by its bytes per sample.
constexpr int32_t hybrid_lowest[4] = {-128, -32768, -8388608, INT32_MIN};
constexpr int32_t hybrid_highest[4] = {127, 32767, 8388607, INT32_MAX};

#if defined(__x86_64__)
// Eight values at a time, the rest as the plain clip does them.
__attribute__((target("avx2"))) void clip_values_avx2(int32_t *buffer, uint32_t n, int32_t lowest,
                                                      int32_t highest, unsigned shift)
{
    const __m256i low = _mm256_set1_epi32(lowest);
    const __m256i high = _mm256_set1_epi32(highest);
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    uint32_t i = 0;
    for (; n - i >= 8; i += 8) {
        auto *const at = reinterpret_cast<__m256i *>(buffer + i);
        const __m256i v = _mm256_min_epi32(_mm256_max_epi32(_mm256_loadu_si256(at), low), high);
        _mm256_storeu_si256(at, _mm256_sll_epi32(v, count));
    }
    // The compiler leaves the upper halves dirty here, which slows the SSE code that runs next.
    _mm256_zeroupper();
    clip_values_plain(buffer + i, n - i, lowest, highest, shift);
}
#endif

// Clipping to [min_value, max_value] and then shifting gives min_shifted and max_shifted for
// the values outside.
void clip_and_shift(int32_t *buffer, uint32_t n, uint32_t bytes_stored, unsigned shift)
{
    shift &= 31;
    static const ClipVariant *const chosen = choose_variant(clip_variants, nullptr);
    chosen->clip(buffer, n, hybrid_lowest[bytes_stored] >> shift, hybrid_highest[bytes_stored] >> shift,
                 shift);
}

} // namespace

void clip_values_plain(int32_t *buffer, uint32_t n, int32_t lowest, int32_t highest, unsigned shift)
{
    for (uint32_t i = 0; i < n; i++) {
        int32_t v = buffer[i];
        v = v < lowest ? lowest : v;
        v = v > highest ? highest : v;
        buffer[i] = wrap(static_cast<uint32_t>(v) << shift);
    }
}

#if defined(__x86_64__)
const ClipVariant clip_variants[CLIP_VARIANT_COUNT] = {
    {"plain", runs_everywhere, clip_values_plain},
    {"avx2", processor_has_avx2, clip_values_avx2},
};
#else
const ClipVariant clip_variants[CLIP_VARIANT_COUNT] = {{"plain", runs_everywhere, clip_values_plain}};
#endif

void fixup_block_samples(WavpackStream *wps, int32_t *buffer, uint32_t frames)
{
    const uint32_t flags = wps->header.flags;
    const uint32_t n = flags & MONO_FLAG ? frames : frames * 2;
    unsigned shift = (flags & SHIFT_MASK) >> SHIFT_LSB;

    if (flags & FLOAT_DATA) {
        float_values(wps, buffer, static_cast<int32_t>(n));
        return;
    }

    if (flags & INT32_DATA) {
        if (!(flags & HYBRID_FLAG) && !wps->int32_sent_bits &&
            (wps->int32_zeros || wps->int32_ones || wps->int32_dups))
            restore_int32(wps, buffer, n);
        else
            shift += wps->int32_sent_bits + wps->int32_zeros + wps->int32_ones + wps->int32_dups;
    }

    if (flags & HYBRID_FLAG) {
        clip_and_shift(buffer, n, flags & BYTES_STORED, shift);
    } else if (shift) {
        for (uint32_t i = 0; i < n; i++)
            buffer[i] = wrap(shifted_left(static_cast<uint32_t>(buffer[i]), shift));
    }
}

void float_values(WavpackStream *wps, int32_t *values, int32_t count)
{
    const bool shift_ones = wps->float_flags & FLOAT_SHIFT_ONES;
    for (int32_t i = 0; i < count; i++) {
        if (values[i] == 0)
            continue;

        uint32_t v = shifted_left(static_cast<uint32_t>(values[i]), wps->float_shift);
        uint32_t result = 0;
        if (v & FLOAT_SIGN) {
            v = 0u - v;
            result = FLOAT_SIGN;
        }

        if (v == FLOAT_HIDDEN_BIT << 1) {
            values[i] = wrap(result | FLOAT_EXPONENT);
            continue;
        }

        uint32_t exp = wps->float_max_exp;
        unsigned moved = 0;
        if (exp) {
            // Normalising moves v up one bit per exponent step until bit 23 is set or the
            // exponent reaches 0. Only the bits up to 23 can arrive there; without any, the
            // mantissa ends up 0 whatever the count.
            const unsigned length = static_cast<unsigned>(std::bit_width(v & FLOAT_NORMAL_BITS));
            const unsigned wanted = length ? 24 - length : exp;
            if (wanted < exp) {
                moved = wanted;
                exp -= wanted;
            } else {
                moved = exp - 1;
                exp = 0;
            }
            v = length ? v << moved : 0;
        }
        if (moved && shift_ones)
            v |= shifted_left(1, moved) - 1;

        values[i] = wrap(result | exp << FLOAT_EXPONENT_LSB | (v & FLOAT_MANTISSA));
    }
}

void float_normalize(int32_t *values, int32_t count, int delta_exp)
{
    if (!delta_exp)
        return;
    for (int32_t i = 0; i < count; i++) {
        const uint32_t v = static_cast<uint32_t>(values[i]);
        const int64_t exp = (v & FLOAT_EXPONENT) >> FLOAT_EXPONENT_LSB;
        const int64_t moved = exp + delta_exp;
        if (exp == 0 || moved <= 0)
            values[i] = 0;
        else if (exp == 255 || moved >= 255)
            values[i] = wrap((v & FLOAT_SIGN) | FLOAT_EXPONENT);
        else
            values[i] = wrap((v & ~FLOAT_EXPONENT) | static_cast<uint32_t>(moved) << FLOAT_EXPONENT_LSB);
    }
}
