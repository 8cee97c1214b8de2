// What the headers of any byte sequence allow a decoder to deliver, for checks on damaged and
// hostile streams: a header is taken wherever the letters "wvpk" stand, plausible or not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stream_bounds {

bool is_header_at(const uint8_t *bytes, size_t size, size_t at);

// The headers there are: no block is counted twice, so no more blocks than these can fail.
size_t headers(const uint8_t *bytes, size_t size);

// The most frames a decoder can deliver: delivery moves forward from block to block, so the
// furthest block end (block_index + block_samples), or the sum of all block ends when one of
// them wraps past 2^32 frames and delivery can start over.
uint64_t announced_frames(const uint8_t *bytes, size_t size);

} // namespace stream_bounds
