// MD5 digests (RFC 1321) of delivered PCM, to compare with the digests of the corpus manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
  public:
    Md5();

    void update(const void *data, size_t size);
    // The digest of everything given so far, as 32 lower-case hexadecimal digits. Ends the digest.
    std::string hex_digest();

  private:
    void transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint64_t length_ = 0;
    uint8_t pending_[64];
};

// The digest of one byte array.
std::string md5_hex(const void *data, size_t size);
