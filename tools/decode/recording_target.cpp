#include "recording_target.h"

#include <algorithm>
#include <cstring>

sf_count_t RecordingTarget::write(const unsigned char *bytes, sf_count_t count)
{
    const uint64_t at = advance(static_cast<uint64_t>(count));
    if (at < HEADER_AHEAD_LIMIT) {
        const size_t kept =
            static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(count), HEADER_AHEAD_LIMIT - at));
        if (kept_.size() < at + kept)
            kept_.resize(static_cast<size_t>(at) + kept);
        std::memcpy(kept_.data() + at, bytes, kept);
    }
    return count;
}

void RecordingTarget::truncate(uint64_t end)
{
    LogicalTarget::truncate(end);
    if (kept_.size() > end)
        kept_.resize(static_cast<size_t>(end));
}
