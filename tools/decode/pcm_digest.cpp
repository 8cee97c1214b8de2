#include "pcm_digest.h"

#include <cstring>

namespace {

EVP_MD_CTX *new_md5()
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context)
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    return context;
}

bool digest_is(EVP_MD_CTX *context, const unsigned char stored[16])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    return context && EVP_DigestFinal_ex(context, digest, &size) == 1 && size == 16 &&
           std::memcmp(digest, stored, 16) == 0;
}

} // namespace

PcmDigest::PcmDigest(int bytes_per_sample) : delivered_(new_md5())
{
    if (bytes_per_sample == 1)
        signed_ = new_md5();
}

PcmDigest::~PcmDigest()
{
    EVP_MD_CTX_free(delivered_);
    EVP_MD_CTX_free(signed_);
}

void PcmDigest::update(const unsigned char *bytes, size_t count)
{
    if (delivered_)
        EVP_DigestUpdate(delivered_, bytes, count);
    if (!signed_)
        return;
    unsigned char flipped[4096];
    while (count) {
        const size_t n = count < sizeof flipped ? count : sizeof flipped;
        for (size_t i = 0; i < n; ++i)
            flipped[i] = static_cast<unsigned char>(bytes[i] ^ 0x80);
        EVP_DigestUpdate(signed_, flipped, n);
        bytes += n;
        count -= n;
    }
}

bool PcmDigest::matches(const unsigned char stored[16])
{
    const bool as_delivered = digest_is(delivered_, stored);
    return digest_is(signed_, stored) || as_delivered;
}
