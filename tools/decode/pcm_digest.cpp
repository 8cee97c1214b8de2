/*
 * Feeds PCM chunks into one running MD5, or two for one-byte samples, and compares the results
 * with a stored digest at the end.
 */
#include "pcm_digest.h"

#include <cstring>

namespace {

bool digest_is(MD5_CTX &context, const unsigned char stored[16])
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    return MD5_Final(digest, &context) == 1 && std::memcmp(digest, stored, MD5_DIGEST_LENGTH) == 0;
}

} // namespace

PcmDigest::PcmDigest(int bytes_per_sample) : both_forms_(bytes_per_sample == 1)
{
    MD5_Init(&delivered_);
    MD5_Init(&signed_);
}

void PcmDigest::update(const unsigned char *bytes, size_t count)
{
    MD5_Update(&delivered_, bytes, count);
    if (!both_forms_)
        return;
    // Xor with 0x80 turns an unsigned sample into its signed byte: 0x80, silence, becomes 0x00.
    unsigned char flipped[4096];
    while (count) {
        const size_t n = count < sizeof flipped ? count : sizeof flipped;
        for (size_t i = 0; i < n; ++i)
            flipped[i] = static_cast<unsigned char>(bytes[i] ^ 0x80);
        MD5_Update(&signed_, flipped, n);
        bytes += n;
        count -= n;
    }
}

// Finalizing uses the contexts up, so call this once, after the last update.
bool PcmDigest::matches(const unsigned char stored[16])
{
    const bool as_delivered = digest_is(delivered_, stored);
    return (both_forms_ && digest_is(signed_, stored)) || as_delivered;
}
