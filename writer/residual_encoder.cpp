// The residual coder: the residual decoder's state machine run forward, choosing the bits
// that make it decode the wanted values.
// Deliberately an independent reading of the residual decoder's rules, for the round trips.
#include <algorithm>

#include "wavpack_writer.h"

namespace wvw {

namespace {

void decay(uint32_t &slow_level)
{
    slow_level -= (slow_level + 128) >> 8;
}

int32_t level(uint32_t slow_level)
{
    return static_cast<int32_t>((slow_level + 128) >> 8);
}

uint32_t limit_for(int32_t level, int32_t bitrate)
{
    return level - bitrate < -255 ? 0 : static_cast<uint32_t>(exp2s(level - bitrate + 256));
}

} // namespace

// Deliberately an independent reading of the decoder's refresh_error_limits, for the round trips.
void refresh_limits(CoderState &state, uint32_t flags)
{
    state.bitrate_acc[0] += static_cast<uint32_t>(state.bitrate_delta[0]);
    int32_t b0 = static_cast<int32_t>(state.bitrate_acc[0] >> 16);
    const bool by_level = flags & HYBRID_BITRATE;
    if (flags & MONO_FLAG) {
        state.error_limit[0] =
            by_level ? limit_for(level(state.slow_level[0]), b0) : static_cast<uint32_t>(exp2s(b0));
        return;
    }
    state.bitrate_acc[1] += static_cast<uint32_t>(state.bitrate_delta[1]);
    int32_t b1 = static_cast<int32_t>(state.bitrate_acc[1] >> 16);
    if (!by_level) {
        state.error_limit[0] = static_cast<uint32_t>(exp2s(b0));
        state.error_limit[1] = static_cast<uint32_t>(exp2s(b1));
        return;
    }
    const int32_t s0 = level(state.slow_level[0]);
    const int32_t s1 = level(state.slow_level[1]);
    if (flags & HYBRID_BALANCE) {
        // The pair's total rate, twice the first channel's, is shared out anew: the second share
        // exceeds the first by the level difference plus the second rate, rounded up to an even
        // number, and neither share goes below 0 (the other then takes the whole total).
        const int32_t total = 2 * b0;
        const int32_t excess = (s1 - s0 + b1 + 1) & ~1;
        b0 = std::clamp((total - excess) / 2, 0, total);
        b1 = total - b0;
    }
    state.error_limit[0] = limit_for(s0, b0);
    state.error_limit[1] = limit_for(s1, b1);
}

ResidualEncoder::ResidualEncoder(const CoderState &start, uint32_t flags)
    : state_(start), flags_(flags), channels_(flags & MONO_FLAG ? 1 : 2)
{
    state_.error_limit[0] = state_.error_limit[1] = 0;
}

// Deliberately an independent reading of the residual decoder's median update, for the round trips.
void update_medians(uint32_t (&median)[3][2], int ch, uint64_t count)
{
    if (count == 0) {
        median[0][ch] -= ((median[0][ch] + 126) >> 7) * 2;
        return;
    }
    median[0][ch] += ((median[0][ch] + 128) >> 7) * 5;
    if (count == 1) {
        median[1][ch] -= ((median[1][ch] + 62) >> 6) * 2;
        return;
    }
    median[1][ch] += ((median[1][ch] + 64) >> 6) * 5;
    if (count == 2)
        median[2][ch] -= ((median[2][ch] + 30) >> 5) * 2;
    else
        median[2][ch] += ((median[2][ch] + 32) >> 5) * 5;
}

int32_t ResidualEncoder::code(int32_t value)
{
    const int ch = channels_ == 1 ? 0 : static_cast<int>(index_ & 1);
    ++index_;
    uint32_t(&median)[3][2] = state_.median;

    // Zero-run mode: both first medians below 2 and no hold pending. A run's length is sent
    // where it starts, so it is written once the first value that is not zero arrives.
    if (!ones_pending_ && median[0][0] < 2 && median[0][1] < 2) {
        if (value == 0) {
            decay(state_.slow_level[ch]);
            if (!run_pending_) {
                run_pending_ = true;
                run_length_ = 0;
                for (auto &row : median)
                    row[0] = row[1] = 0;
            }
            ++run_length_;
            return 0;
        }
        // A run just ended (the decoder counts it down to this value and decodes this one
        // without a new length), or none starts here: length 0.
        out_.count_code(run_pending_ ? run_length_ : 0);
        run_pending_ = false;
    }

    const uint32_t magnitude = value < 0 ? ~static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    const uint32_t sign = value < 0 ? 1 : 0;
    const uint64_t step0 = (median[0][ch] >> 4) + 1;
    const uint64_t step1 = (median[1][ch] >> 4) + 1;
    const uint64_t step2 = (median[2][ch] >> 4) + 1;
    uint64_t count;
    if (magnitude < step0)
        count = 0;
    else if (magnitude - step0 < step1)
        count = 1;
    else
        count = 2 + (magnitude - step0 - step1) / step2;

    // The previous value's ones count carries this one's: an odd count adds 1 to it, an even
    // one announces a count of 0 that takes no bits.
    uint32_t hold = 0;
    if (ones_pending_) {
        const uint32_t next = count != 0;
        out_.ones_count(2 * ones_base_ + next);
        out_.append(tail_);
        tail_ = BitWriter();
        ones_pending_ = false;
        hold = next;
        if (!next)
            hold = 2;
    }
    if (hold != 2) {
        const uint64_t base = count - hold;
        if (base >= 0x7FFFFFFF) {
            if (error_.empty())
                error_ = "a ones count beyond 32 bits (medians too small for the values)";
            return value;
        }
        ones_base_ = static_cast<uint32_t>(base);
        ones_pending_ = true;
    }

    if ((flags_ & HYBRID_FLAG) && ch == 0)
        refresh_limits(state_, flags_);

    // The value's range of magnitudes: range 0, range 1, or the count - 2nd of width step2.
    const uint64_t low = count == 0 ? 0 : count == 1 ? step0 : step0 + step1 + (count - 2) * step2;
    const uint64_t high = low + (count == 0 ? step0 : count == 1 ? step1 : step2) - 1;
    update_medians(median, ch, count);

    BitWriter &bits = ones_pending_ ? tail_ : out_;
    uint32_t decoded = magnitude;
    const uint32_t limit = state_.error_limit[ch];
    if (!(flags_ & HYBRID_FLAG) || limit == 0) {
        bits.bounded(static_cast<uint32_t>(magnitude - low), static_cast<uint32_t>(high - low));
    } else if (high > 0x7FFFFFFF) {
        // The decoder's midpoints (high + low + 1) >> 1 would wrap as low nears high.
        if (error_.empty())
            error_ = "a hybrid range beyond 31 bits";
    } else {
        // Halve the range toward the magnitude until it is no wider than the limit.
        uint32_t lo = static_cast<uint32_t>(low), hi = static_cast<uint32_t>(high);
        uint32_t mid = (hi + lo + 1) >> 1;
        while (hi - lo > limit) {
            if (magnitude >= mid) {
                bits.bit(1);
                lo = mid;
            } else {
                bits.bit(0);
                hi = mid - 1;
            }
            mid = (hi + lo + 1) >> 1;
        }
        decoded = mid;
    }
    bits.bit(sign);
    if (flags_ & HYBRID_BITRATE) {
        decay(state_.slow_level[ch]);
        state_.slow_level[ch] += static_cast<uint32_t>(approx_log2(decoded));
    }
    return static_cast<int32_t>(sign ? ~decoded : decoded);
}

BitWriter ResidualEncoder::finish()
{
    if (ones_pending_) {
        out_.ones_count(2 * ones_base_);
        out_.append(tail_);
        tail_ = BitWriter();
        ones_pending_ = false;
    }
    if (run_pending_) {
        out_.count_code(run_length_);
        run_pending_ = false;
    }
    return out_;
}

} // namespace wvw
