// The MD5 of the PCM bytes a codec delivers, to compare with the MD5 a stream stores of its
// original audio, taken on a thread of its own while the next bytes are decoded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

// The direct MD5 functions, which OpenSSL 3 marks deprecated: the same code as the EVP digest,
// without the provider lookup that took more time at startup than an MD5 of a minute of audio
// takes to finish.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

// The bytes go through a small ring of buffers: the caller fills the free one, hands it over, and
// fills the next while the digest thread takes the one handed over in. The caller may go on
// reading a buffer it has handed over (to write it out), but not change it.
class PcmDigest {
  public:
    // One-byte samples are delivered unsigned; encoders are not known to agree on whether they
    // hash them so or as signed bytes, so both forms are digested. Each buffer holds capacity
    // bytes.
    PcmDigest(int bytes_per_sample, size_t capacity);
    ~PcmDigest();
    PcmDigest(const PcmDigest &) = delete;
    PcmDigest &operator=(const PcmDigest &) = delete;

    // The buffer to fill next, once the digest thread is done with what it held before.
    unsigned char *free_buffer();
    // Hands the buffer free_buffer gave last, with its first count bytes filled, to the digest.
    void hand_over(size_t count);
    // Ends the digest: whether the delivered bytes, or for one-byte samples their signed form,
    // have the given MD5.
    bool matches(const unsigned char stored[16]);

  private:
    // Three buffers: one being filled, one being digested, and one to spare for the moments when
    // the digest runs late (it takes about a third of the time of decoding the same bytes).
    static constexpr int RING = 3;

    void digest_buffers();
    void update(const unsigned char *bytes, size_t count);
    void finish();

    MD5_CTX delivered_;
    MD5_CTX signed_; // one-byte samples only: each byte xor 0x80
    bool both_forms_;
    size_t capacity_;
    std::unique_ptr<unsigned char[]> ring_;
    size_t filled_[RING] = {};
    // Buffers handed over and digested so far; buffer n lies at ring slot n % RING.
    long handed_ = 0;
    long digested_ = 0;
    bool ending_ = false;
    std::mutex mutex_;
    std::condition_variable handed_over_;
    std::condition_variable digested_one_;
    std::thread thread_;
};
