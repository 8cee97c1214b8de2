// An open file that libsndfile rewrites in place.
#pragma once

#include "byte_target.h"

class DescriptorTarget : public ByteTarget {
  public:
    explicit DescriptorTarget(int fd) : fd_(fd) {}
    sf_count_t length() override;
    sf_count_t seek(sf_count_t offset, int whence) override;
    sf_count_t write(const unsigned char *bytes, sf_count_t count) override;
    sf_count_t tell() override;
    void truncate(uint64_t end) override;

  private:
    int fd_;
};
