// Where the bytes a decode delivers go: written to the sink and, where the stream's MD5 is checked,
// taken into the digest, both then on a thread of their own while the main thread decodes the next
// bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "pcm_digest.h"
#include "sinks.h"

// With a digest, the bytes go through a small ring of buffers: the caller fills the free one,
// hands it over, and fills the next while the output thread writes out and digests the one handed
// over in; the sink is used by the output thread alone until finish returns. Without one, each
// buffer is written out as it is handed over: the thread would save only the write's copy, and
// the bytes' move to another core cost more processor time than that.
class PcmOutput {
  public:
    // digest may be null; each buffer holds capacity bytes.
    PcmOutput(Sink &sink, PcmDigest *digest, size_t capacity);
    ~PcmOutput();
    PcmOutput(const PcmOutput &) = delete;
    PcmOutput &operator=(const PcmOutput &) = delete;

    // The buffer to fill next, once the output is done with what it held before; null once a
    // write has failed.
    unsigned char *free_buffer();
    // Hands the buffer free_buffer gave last, with its first count bytes filled, to the output.
    void hand_over(size_t count);
    // Waits for every buffer handed over to be written and digested, and ends the output thread;
    // false when a write failed (the sink's error says why), the buffers after it left unwritten.
    bool finish();

  private:
    // Three buffers: one being filled, one going out, and one to spare for the moments when the
    // output runs late.
    static constexpr int RING = 3;

    void put_out_buffers();

    Sink &sink_;
    PcmDigest *digest_;
    size_t capacity_;
    std::unique_ptr<unsigned char[]> ring_;
    size_t filled_[RING] = {};
    // Buffers handed over and put out so far; buffer n lies at ring slot n % RING.
    long handed_ = 0;
    long put_out_ = 0;
    bool failed_ = false;
    bool ending_ = false;
    std::mutex mutex_;
    std::condition_variable handed_over_;
    std::condition_variable put_out_one_;
    std::thread thread_;
};
