// The MD5 of the PCM bytes a codec delivers, to compare with the MD5 a stream stores of its
// original audio.
#pragma once

#include <cstddef>

// The direct MD5 functions, which OpenSSL 3 marks deprecated: the same code as the EVP digest,
// without the provider lookup that took more time at startup than an MD5 of a minute of audio
// takes to finish.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

class PcmDigest {
  public:
    // One-byte samples are delivered unsigned; encoders are not known to agree on whether they
    // hash them so or as signed bytes, so both forms are digested.
    explicit PcmDigest(int bytes_per_sample);

    // Takes the next bytes delivered.
    void update(const unsigned char *bytes, size_t count);
    // Ends the digest: whether the delivered bytes, or for one-byte samples their signed form,
    // have the given MD5.
    bool matches(const unsigned char stored[16]);

  private:
    MD5_CTX delivered_;
    MD5_CTX signed_; // one-byte samples only: each byte xor 0x80
    bool both_forms_;
};
