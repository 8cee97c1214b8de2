// Packing of decoded samples into delivered bytes. Checker: tests/plugin_parts/packing_test.cpp
// compares pack_output_samples with pack_output_samples_plain on random words.
#include "packing.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t PACK_GROUP = 8;

#if defined(__SSE2__)

// The low halves of eight words, sign-extended in their lanes so that the saturating pack keeps
// them as they are. Returns the words packed.
uint32_t pack_groups_16(unsigned char *destination, const int32_t *source, uint32_t count)
{
    uint32_t done = 0;
    for (; count - done >= PACK_GROUP; done += PACK_GROUP) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + done));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + done + 4));
        const __m128i packed = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16),
                                               _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(destination + 2 * size_t{done}), packed);
    }
    return done;
}

#else

// On a little-endian host the low halves of the words are the bytes as delivered: groups of a
// fixed size, gathered apart from the destination, go a vector at a time. Returns the words packed.
uint32_t pack_groups_16(unsigned char *destination, const int32_t *source, uint32_t count)
{
    uint32_t done = 0;
    for (; count - done >= PACK_GROUP; done += PACK_GROUP) {
        int32_t group[PACK_GROUP];
        std::memcpy(group, source + done, sizeof group);
        uint16_t halves[PACK_GROUP];
        for (uint32_t i = 0; i < PACK_GROUP; ++i)
            halves[i] = static_cast<uint16_t>(group[i]);
        std::memcpy(destination + 2 * size_t{done}, halves, sizeof halves);
    }
    return done;
}

#endif

// Four words make three whole 32-bit words of delivered bytes on a little-endian host.
uint32_t pack_groups_24(unsigned char *destination, const int32_t *source, uint32_t count)
{
    uint32_t done = 0;
    for (; count - done >= 4; done += 4) {
        uint32_t v[4];
        std::memcpy(v, source + done, sizeof v);
        const uint32_t packed[3] = {(v[0] & 0xFFFFFF) | v[1] << 24, (v[1] >> 8 & 0xFFFF) | v[2] << 16,
                                    (v[2] >> 16 & 0xFF) | v[3] << 8};
        std::memcpy(destination + 3 * size_t{done}, packed, sizeof packed);
    }
    return done;
}

#if defined(__SSE2__)

// Four words to twelve bytes by one byte shuffle, stored sixteen bytes at a time: each store's
// last four bytes are the next one's first, so it runs only while eight words are left, and the
// last groups take the path above. Returns the words packed.
__attribute__((target("ssse3"))) uint32_t pack_groups_24_ssse3(unsigned char *destination,
                                                               const int32_t *source, uint32_t count)
{
    const __m128i low_three = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    uint32_t done = 0;
    for (; count - done >= 8; done += 4) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + done));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(destination + 3 * size_t{done}),
                         _mm_shuffle_epi8(words, low_three));
    }
    return done + pack_groups_24(destination + 3 * size_t{done}, source + done, count - done);
}

bool has_ssse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

uint32_t pack_groups_24_best(unsigned char *destination, const int32_t *source, uint32_t count)
{
    static const bool ssse3 = has_ssse3();
    return ssse3 ? pack_groups_24_ssse3(destination, source, count)
                 : pack_groups_24(destination, source, count);
}

#else

uint32_t pack_groups_24_best(unsigned char *destination, const int32_t *source, uint32_t count)
{
    return pack_groups_24(destination, source, count);
}

#endif

} // namespace

void pack_output_samples_plain(int bytes_per_sample, unsigned char *destination, const int32_t *source,
                               uint32_t count)
{
    if (bytes_per_sample == 1) {
        for (uint32_t i = 0; i < count; ++i)
            *destination++ = static_cast<unsigned char>(static_cast<uint32_t>(source[i]) + 128);
        return;
    }
    if (bytes_per_sample < 2 || bytes_per_sample > 4)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = static_cast<uint32_t>(source[i]);
        for (int b = 0; b < bytes_per_sample; ++b)
            *destination++ = static_cast<unsigned char>(v >> (8 * b));
    }
}

void pack_output_samples(int bytes_per_sample, unsigned char *destination, const int32_t *source,
                         uint32_t count)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t done = 0;
        switch (bytes_per_sample) {
        case 2:
            done = pack_groups_16(destination, source, count);
            break;
        case 3:
            done = pack_groups_24_best(destination, source, count);
            break;
        case 4:
            // A little-endian host holds the words as they are delivered.
            if (count)
                std::memcpy(destination, source, size_t{count} * 4);
            return;
        default:
            break;
        }
        destination += size_t{done} * static_cast<uint32_t>(bytes_per_sample);
        source += done;
        count -= done;
    }
    pack_output_samples_plain(bytes_per_sample, destination, source, count);
}
