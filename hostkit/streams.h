// Input streams a host hands to a codec: over a file, a descriptor (pipes, FIFOs, standard input),
// bytes in memory, or a replay of what an earlier pass read.
#pragma once

#include <cstddef>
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

// Reads an open descriptor strictly forward, in large reads of its own, and delivers every
// request in full while data lasts however few bytes each system read brings (pipes, FIFOs,
// terminals). No seeking. A failed read ends the data and is kept in error().
class TalvernDescriptorStream : public TalvernStream {
  public:
    // owned: the descriptor is closed with the stream.
    TalvernDescriptorStream(int fd, bool owned);
    ~TalvernDescriptorStream() override;
    TalvernDescriptorStream(const TalvernDescriptorStream &) = delete;
    TalvernDescriptorStream &operator=(const TalvernDescriptorStream &) = delete;

    // The size of a regular file, else 0.
    unsigned long long GetSize() override;
    // The bytes delivered so far.
    unsigned long long GetPosition() override { return delivered_; }
    int SeekToPosition(unsigned long long) override { return 0; }
    unsigned long ReadBytes(unsigned long count, void *destination) override;

    // The errno of the read that failed, 0 while none has.
    int error() const { return error_; }

  private:
    bool refill();

    int fd_;
    bool owned_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0; // the first buffered byte not yet delivered
    size_t end_ = 0;   // one past the last buffered byte
    bool ended_ = false;
    int error_ = 0;
    unsigned long long delivered_ = 0;
};

// Lets two opens share one pass over a source that cannot be read twice. Until replay() the bytes
// read through it are taken from the source and kept, up to limit bytes; after replay() the kept
// bytes are served again from the first, then the source is read on. Every request is delivered in
// full while the source has data, looping over its short reads.
class TalvernReplayStream : public TalvernStream {
  public:
    TalvernReplayStream(TalvernStream &source, size_t limit);

    unsigned long long GetSize() override { return source_.GetSize(); }
    unsigned long long GetPosition() override { return position_; }
    int SeekToPosition(unsigned long long) override { return 0; }
    unsigned long ReadBytes(unsigned long count, void *destination) override;

    // Starts the replay from the first byte; false (and nothing changes) when more than limit bytes
    // were read, so that the kept bytes are not all that was read.
    bool replay();
    // The bytes kept: everything read before replay(), or its first limit bytes.
    const std::vector<uint8_t> &kept() const { return kept_; }
    // More was read than the limit keeps.
    bool overflowed() const { return overflowed_; }

  private:
    enum class State { keeping, replaying, passing };

    unsigned long read_source(unsigned long count, uint8_t *destination);
    void keep(const uint8_t *bytes, unsigned long count);

    TalvernStream &source_;
    size_t limit_;
    std::vector<uint8_t> kept_; // released once the replay has served it
    State state_ = State::keeping;
    bool overflowed_ = false;
    unsigned long long position_ = 0;
};

// Reads a whole file into memory; false when it cannot be read.
bool read_whole_file(const char *path, std::vector<uint8_t> &bytes);
