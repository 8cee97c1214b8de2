// The MD5 of the PCM bytes a codec delivers, to compare with the MD5 a stream stores of its
// original audio.
#pragma once

#include <cstddef>

#include <openssl/evp.h>

class PcmDigest {
  public:
    // One-byte samples are delivered unsigned; encoders are not known to agree on whether they
    // hash them so or as signed bytes, so both forms are digested.
    explicit PcmDigest(int bytes_per_sample);
    ~PcmDigest();
    PcmDigest(const PcmDigest &) = delete;
    PcmDigest &operator=(const PcmDigest &) = delete;

    void update(const unsigned char *bytes, size_t count);
    // Ends the digest: whether the delivered bytes, or for one-byte samples their signed form,
    // have the given MD5.
    bool matches(const unsigned char stored[16]);

  private:
    EVP_MD_CTX *delivered_;
    EVP_MD_CTX *signed_ = nullptr; // one-byte samples only: each byte xor 0x80
};
