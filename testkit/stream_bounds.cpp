#include "stream_bounds.h"

#include "stream_bytes.h"

namespace stream_bounds {

using stream_bytes::le32;

// Byte by byte rather than with memcmp, whose tracing by the fuzzer is slow over megabytes.
bool is_header_at(const uint8_t *bytes, size_t size, size_t at)
{
    const uint8_t *p = bytes + at;
    return at + 32 <= size && p[0] == 'w' && p[1] == 'v' && p[2] == 'p' && p[3] == 'k';
}

size_t headers(const uint8_t *bytes, size_t size)
{
    size_t count = 0;
    for (size_t at = 0; at + 32 <= size; ++at)
        count += is_header_at(bytes, size, at);
    return count;
}

uint64_t announced_frames(const uint8_t *bytes, size_t size)
{
    uint64_t furthest = 0, sum = 0;
    bool wraps = false;
    for (size_t at = 0; at + 32 <= size; ++at) {
        if (!is_header_at(bytes, size, at))
            continue;
        const uint64_t end = uint64_t{le32(bytes + at + 16)} + le32(bytes + at + 20);
        furthest = end > furthest ? end : furthest;
        sum += end;
        // An index of 0xFFFFFF00 with 0x200 samples ends at 0x100000100, past 32 bits, so the sum
        // is returned.
        wraps = wraps || end > 0xFFFFFFFF;
    }
    return wraps ? sum : furthest;
}

} // namespace stream_bounds
