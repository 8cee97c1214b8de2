// The residual decoder written plainly, straight on the stream's records and one bit at a time,
// the reference the optimised loop is compared with on random data, whole state included.
#pragma once

#include <cstdint>

#include "wavpack.h"

// How the plain decoder takes a ones count: one bit at a time, or begun on a peeked byte as
// the reader's operations define it, so that the reader loads its bytes exactly when the
// optimised loop must (then the whole reader record can be compared too).
enum class OnesCountRead { bit_by_bit, peeked_byte };

// get_words as defined: the values decoded, the rest of the buffer zeros, the frames returned.
int32_t reference_get_words(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer,
                            OnesCountRead ones_count_read);
