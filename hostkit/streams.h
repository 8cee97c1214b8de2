// Input streams a host hands to a codec: over a file, or over bytes in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "TalvernStream.h"

// Reads a file forward, a regular file or a pipe: every read delivers the whole count while
// data lasts. Seeking is allowed but codecs never need it.
class TalvernFileStream : public TalvernStream {
  public:
    explicit TalvernFileStream(const char *path);
    ~TalvernFileStream() override;

    bool IsOpen() const { return file_ != nullptr; }

    unsigned long long GetSize() override;
    unsigned long long GetPosition() override;
    int SeekToPosition(unsigned long long position) override;
    unsigned long ReadBytes(unsigned long count, void *destination) override;

  private:
    std::FILE *file_ = nullptr;
};

// Serves a copy of the given bytes. max_chunk, when not 0, caps what one ReadBytes delivers,
// as a host stream may that serves fewer bytes than asked (which a codec takes for the end of
// data). Counts the calls served.
class TalvernMemoryStream : public TalvernStream {
  public:
    explicit TalvernMemoryStream(std::vector<uint8_t> bytes, unsigned long max_chunk = 0);
    TalvernMemoryStream(const void *bytes, size_t size, unsigned long max_chunk = 0);

    unsigned long long GetSize() override { return bytes_.size(); }
    unsigned long long GetPosition() override { return position_; }
    int SeekToPosition(unsigned long long position) override;
    unsigned long ReadBytes(unsigned long count, void *destination) override;

    unsigned long read_calls() const { return read_calls_; }

  private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
    unsigned long max_chunk_;
    unsigned long read_calls_ = 0;
};

// Reads a whole file into memory; false when it cannot be read.
bool read_whole_file(const char *path, std::vector<uint8_t> &bytes);
