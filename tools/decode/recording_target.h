// A file as positions and bytes, the bytes kept only below a limit: enough to see the header
// libsndfile writes for a given length of audio without holding the audio.
#pragma once

#include <cstddef>
#include <vector>

#include "byte_target.h"

// A header worked out ahead for a forward-only output is at most this long (tags included).
inline constexpr size_t HEADER_AHEAD_LIMIT = 1u << 20;

class RecordingTarget : public LogicalTarget {
  public:
    sf_count_t write(const unsigned char *bytes, sf_count_t count) override;
    void truncate(uint64_t end) override;

    uint64_t end() const { return end_; }
    const std::vector<unsigned char> &kept() const { return kept_; }

  private:
    std::vector<unsigned char> kept_;
};
