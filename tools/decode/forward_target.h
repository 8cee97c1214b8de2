// A pipe or device, written strictly forward. libsndfile writes a provisional header, the audio,
// then the final header over the first; here the final header, worked out ahead, goes out in
// place of the provisional one, and the one written at the end must match it, unless the header
// sent holds placeholders for sizes that were unknown.
#pragma once

#include <vector>

#include "byte_target.h"

class ForwardTarget : public LogicalTarget {
  public:
    ForwardTarget(int fd, std::vector<unsigned char> header, bool placeholders);
    // The header libsndfile wrote as it opened the file is final in shape from here on: what it
    // wrote past the header sent ahead is dropped, never sent.
    void truncate(uint64_t end) override;
    sf_count_t write(const unsigned char *bytes, sf_count_t count) override;

    // Sends the header if no audio did; false when a write fails.
    bool send_header();
    // Whether the header libsndfile wrote last is the one sent ahead.
    bool header_held() const { return placeholders_ || written_header_ == header_; }

  private:
    int fd_;
    std::vector<unsigned char> header_;
    std::vector<unsigned char> written_header_;
    bool placeholders_;
    bool opened_; // until then, bytes past the header are an open's provisional header
    bool header_sent_ = false;
    uint64_t sent_; // the position of the next byte the pipe takes
};
