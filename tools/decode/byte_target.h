// Where libsndfile's bytes go: a target behind libsndfile's virtual I/O.
#pragma once

#include <sndfile.h>

#include <cstdint>

// Each target keeps the system's reason for a failed write (a full disk, a file size limit) that
// libsndfile itself would only call a system error.
class ByteTarget {
  public:
    virtual ~ByteTarget() = default;
    virtual sf_count_t length() = 0;
    virtual sf_count_t seek(sf_count_t offset, int whence) = 0;
    virtual sf_count_t write(const unsigned char *bytes, sf_count_t count) = 0;
    virtual sf_count_t tell() = 0;
    // Drops what lies past end: what an earlier, longer header left behind.
    virtual void truncate(uint64_t end) = 0;
    int error_number = 0;
};

// A target whose positions are kept here, for outputs that are not files rewritten in place.
class LogicalTarget : public ByteTarget {
  public:
    sf_count_t length() override;
    sf_count_t seek(sf_count_t offset, int whence) override;
    sf_count_t tell() override;
    void truncate(uint64_t end) override;

  protected:
    // Moves past count bytes written at the position; returns where they start.
    uint64_t advance(uint64_t count);
    uint64_t end_ = 0;

  private:
    uint64_t position_ = 0;
};

// libsndfile's virtual I/O on a ByteTarget, given as its user data; nothing is read back.
extern SF_VIRTUAL_IO target_io;
