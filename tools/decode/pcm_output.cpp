#include "pcm_output.h"

#include <pthread.h>
#include <signal.h>

PcmOutput::PcmOutput(Sink &sink, PcmDigest *digest, size_t capacity)
    : sink_(sink), digest_(digest), capacity_(capacity),
      ring_(new unsigned char[(digest ? RING : 1) * capacity])
{
    if (!digest)
        return;
    // The output thread takes no signal but the SIGPIPE of its own writes into a closed pipe, which
    // ends the process quietly as on the main thread. Every other goes to the main thread, whose
    // masks hold them where an output is being put in place, and whose handler removes what is
    // left; the output thread has ended before then.
    sigset_t others;
    sigset_t before;
    sigfillset(&others);
    sigdelset(&others, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &others, &before);
    thread_ = std::thread(&PcmOutput::put_out_buffers, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

PcmOutput::~PcmOutput()
{
    finish();
}

unsigned char *PcmOutput::free_buffer()
{
    if (!digest_)
        return failed_ ? nullptr : ring_.get();
    std::unique_lock<std::mutex> lock(mutex_);
    put_out_one_.wait(lock, [this] { return handed_ - put_out_ < RING || failed_; });
    if (failed_)
        return nullptr;
    return ring_.get() + static_cast<size_t>(handed_ % RING) * capacity_;
}

void PcmOutput::hand_over(size_t count)
{
    if (!digest_) {
        failed_ = !sink_.write(ring_.get(), count);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        filled_[handed_ % RING] = count;
        ++handed_;
    }
    handed_over_.notify_one();
}

// The output thread: each buffer in the order handed over, until the output ends or a write fails.
void PcmOutput::put_out_buffers()
{
    for (;;) {
        long next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            handed_over_.wait(lock, [this] { return put_out_ < handed_ || ending_; });
            if (put_out_ == handed_)
                return;
            next = put_out_;
        }
        const unsigned char *bytes = ring_.get() + static_cast<size_t>(next % RING) * capacity_;
        const size_t count = filled_[next % RING];
        // Written out before they are digested: the digest then reads bytes this thread's cache
        // already holds (it measured as fast or faster than the other order).
        const bool written = sink_.write(bytes, count);
        digest_->update(bytes, count);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++put_out_;
            failed_ = !written;
        }
        put_out_one_.notify_one();
        if (!written)
            return;
    }
}

bool PcmOutput::finish()
{
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        handed_over_.notify_one();
        thread_.join();
    }
    return !failed_;
}
