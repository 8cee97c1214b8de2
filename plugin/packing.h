// Packing of decoded samples into the little-endian PCM bytes the codec delivers.
#pragma once

#include <cstdint>

// Writes count samples of bytes_per_sample little-endian bytes each (1-byte samples offset
// by 128); any other width writes nothing.
void pack_output_samples(int bytes_per_sample, unsigned char *destination, const int32_t *source,
                         uint32_t count);

// The same, a byte at a time on any host: the reference of pack_output_samples, and its tail.
void pack_output_samples_plain(int bytes_per_sample, unsigned char *destination, const int32_t *source,
                               uint32_t count);
