#include "pcm_digest.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace {

bool digest_is(MD5_CTX &context, const unsigned char stored[16])
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    return MD5_Final(digest, &context) == 1 && std::memcmp(digest, stored, MD5_DIGEST_LENGTH) == 0;
}

} // namespace

PcmDigest::PcmDigest(int bytes_per_sample, size_t capacity)
    : both_forms_(bytes_per_sample == 1), capacity_(capacity), ring_(new unsigned char[RING * capacity])
{
    MD5_Init(&delivered_);
    MD5_Init(&signed_);
    // The digest thread takes no signal: they all go to the main thread, whose masks hold them
    // where an output is being put in place, and whose handler removes what is left.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread(&PcmDigest::digest_buffers, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

PcmDigest::~PcmDigest()
{
    finish();
}

unsigned char *PcmDigest::free_buffer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    digested_one_.wait(lock, [this] { return handed_ - digested_ < RING; });
    return ring_.get() + static_cast<size_t>(handed_ % RING) * capacity_;
}

void PcmDigest::hand_over(size_t count)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        filled_[handed_ % RING] = count;
        ++handed_;
    }
    handed_over_.notify_one();
}

// The digest thread: each buffer in the order handed over, until the digest ends.
void PcmDigest::digest_buffers()
{
    for (;;) {
        long next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            handed_over_.wait(lock, [this] { return digested_ < handed_ || ending_; });
            if (digested_ == handed_)
                return;
            next = digested_;
        }
        update(ring_.get() + static_cast<size_t>(next % RING) * capacity_, filled_[next % RING]);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++digested_;
        }
        digested_one_.notify_one();
    }
}

void PcmDigest::update(const unsigned char *bytes, size_t count)
{
    MD5_Update(&delivered_, bytes, count);
    if (!both_forms_)
        return;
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

// Waits for the digest thread to take in every buffer handed over, and ends it.
void PcmDigest::finish()
{
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    handed_over_.notify_one();
    thread_.join();
}

bool PcmDigest::matches(const unsigned char stored[16])
{
    finish();
    const bool as_delivered = digest_is(delivered_, stored);
    return (both_forms_ && digest_is(signed_, stored)) || as_delivered;
}
