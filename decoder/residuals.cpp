// The residual decoder: adaptive ones counts over three running medians per channel, run
// lengths of zeros while the medians are at their smallest, and in hybrid blocks magnitudes
// sent only down to an error limit that follows the bit rate and the signal level.
#include "wavpack.h"

namespace {

// Longest run of ones before a count code is invalid.
constexpr uint32_t COUNT_CODE_MAX_ONES = 33;
// A ones count of this many ones in a row is invalid; one less is followed by a count code.
constexpr uint32_t ONES_COUNT_MAX = 17;
// A sound stream narrows a magnitude in at most 32 bits; damaged data could narrow forever.
constexpr int NARROWING_MAX_BITS = 40;

// Reads a count code into number; false when it is invalid (33 ones).
inline bool read_count_code(bs *reader, uint32_t *number)
{
    uint32_t ones = 0;
    while (ones < COUNT_CODE_MAX_ONES && bs_read_bit(reader))
        ++ones;
    if (ones == COUNT_CODE_MAX_ONES)
        return false;
    if (ones < 2)
        *number = ones;
    else
        *number = (1u << (ones - 1)) + bs_read_bits(reader, static_cast<int>(ones - 1));
    return true;
}

// Reads the unary ones count t of a value; false when it is invalid. Counts below 8 take one
// peeked byte.
inline bool read_ones_count(bs *reader, uint32_t *t)
{
    uint32_t peeked = bs_peek_byte(reader);
    if (peeked != 0xFF) {
        *t = trailing_ones_table[peeked];
        bs_skip_bits(reader, static_cast<int>(*t) + 1);
        return true;
    }
    bs_skip_bits(reader, 8);
    uint32_t ones = 8;
    while (ones < ONES_COUNT_MAX && bs_read_bit(reader))
        ++ones;
    if (ones == ONES_COUNT_MAX)
        return false;
    if (ones == 16) {
        uint32_t extra;
        if (!read_count_code(reader, &extra))
            return false;
        ones += extra;
    }
    *t = ones;
    return true;
}

// The magnitude range that the ones count selects from the channel's medians.
inline void magnitude_range(const EntropyState &e, int ch, uint32_t ones, uint32_t *low, uint32_t *high)
{
    uint32_t step0 = (e.median[0][ch] >> 4) + 1;
    if (ones == 0) {
        *low = 0;
        *high = step0 - 1;
        return;
    }
    uint32_t step1 = (e.median[1][ch] >> 4) + 1;
    if (ones == 1) {
        *low = step0;
        *high = step0 + step1 - 1;
        return;
    }
    uint32_t step2 = (e.median[2][ch] >> 4) + 1;
    *low = step0 + step1 + (ones - 2) * step2;
    *high = *low + step2 - 1;
}

// Moves the channel's medians toward a value decoded with the given ones count.
inline void update_medians(EntropyState &e, int ch, uint32_t ones)
{
    uint32_t &m0 = e.median[0][ch];
    uint32_t &m1 = e.median[1][ch];
    uint32_t &m2 = e.median[2][ch];
    if (ones == 0) {
        m0 -= 2 * ((m0 + 126) >> 7);
        return;
    }
    m0 += 5 * ((m0 + 128) >> 7);
    if (ones == 1) {
        m1 -= 2 * ((m1 + 62) >> 6);
        return;
    }
    m1 += 5 * ((m1 + 64) >> 6);
    if (ones == 2)
        m2 -= 2 * ((m2 + 30) >> 5);
    else
        m2 += 5 * ((m2 + 32) >> 5);
}

// Narrows [low, high] bit by bit to the error limit; false when the range is still too wide
// after the bound on bits (only damaged data gets there).
inline bool narrow_magnitude(bs *reader, uint32_t low, uint32_t high, uint32_t limit, uint32_t *magnitude)
{
    uint32_t mid = (high + low + 1) >> 1;
    for (int bits = 0; high - low > limit; ++bits) {
        if (bits == NARROWING_MAX_BITS)
            return false;
        if (bs_read_bit(reader))
            low = mid;
        else
            high = mid - 1;
        mid = (high + low + 1) >> 1;
    }
    *magnitude = mid;
    return true;
}

inline void decay_slow_level(uint32_t &level)
{
    level -= (level + 128) >> 8;
}

// The error limit for a log level and a bit rate: 0 when the rate is more than 255 above it.
inline uint32_t level_error_limit(int32_t level, int32_t bitrate)
{
    return level - bitrate < -255 ? 0 : static_cast<uint32_t>(exp2s(level - bitrate + 256));
}

void update_error_limits(EntropyState &e, uint32_t flags)
{
    e.bitrate_acc[0] += static_cast<uint32_t>(e.bitrate_delta[0]);
    int32_t b0 = static_cast<int32_t>(e.bitrate_acc[0] >> 16);

    if (flags & MONO_FLAG) {
        if (flags & HYBRID_BITRATE) {
            int32_t s0 = static_cast<int32_t>((e.slow_level[0] + 128) >> 8);
            e.error_limit[0] = level_error_limit(s0, b0);
        } else {
            e.error_limit[0] = static_cast<uint32_t>(exp2s(b0));
        }
        return;
    }

    e.bitrate_acc[1] += static_cast<uint32_t>(e.bitrate_delta[1]);
    int32_t b1 = static_cast<int32_t>(e.bitrate_acc[1] >> 16);

    if (!(flags & HYBRID_BITRATE)) {
        e.error_limit[0] = static_cast<uint32_t>(exp2s(b0));
        e.error_limit[1] = static_cast<uint32_t>(exp2s(b1));
        return;
    }

    int32_t s0 = static_cast<int32_t>((e.slow_level[0] + 128) >> 8);
    int32_t s1 = static_cast<int32_t>((e.slow_level[1] + 128) >> 8);

    if (flags & HYBRID_BALANCE) {
        int32_t balance = (s1 - s0 + b1 + 1) >> 1;
        if (b0 < balance) {
            b1 = 2 * b0;
            b0 = 0;
        } else if (b0 < -balance) {
            b0 = 2 * b0;
            b1 = 0;
        } else {
            b1 = b0 + balance;
            b0 = b0 - balance;
        }
    }

    e.error_limit[0] = level_error_limit(s0, b0);
    e.error_limit[1] = level_error_limit(s1, b1);
}

// read_bounded_code, inline for the residual loop: all but the last bit in one read, the last
// only for the values with the longer code.
inline uint32_t bounded_code(bs *reader, uint32_t maxcode)
{
    int length = bit_length(maxcode);
    if (length == 0)
        return 0;
    uint32_t extras = (0xFFFFFFFFu >> (32 - length)) - maxcode;
    uint32_t value = bs_read_bits(reader, length - 1);
    if (value < extras)
        return value;
    return 2 * value - extras + bs_read_bit(reader);
}

} // namespace

void refresh_error_limits(WavpackStream *wps)
{
    update_error_limits(wps->entropy, wps->header.flags);
}

uint32_t read_bounded_code(bs *bs, uint32_t maxcode)
{
    return bounded_code(bs, maxcode);
}

int32_t get_words(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer)
{
    uint32_t total = static_cast<uint32_t>(count) * static_cast<uint32_t>(channels);
    if (total == 0)
        return 0;

    // The innermost loop of the decoder: the reader and the entropy state stay in locals and
    // are written back once.
    bs reader = wps->wvbits;
    EntropyState e = wps->entropy;
    const uint32_t flags = wps->header.flags;
    const bool stereo = channels == 2;

    uint32_t w = 0;
    for (; w < total; ++w) {
        const int ch = stereo ? static_cast<int>(w & 1) : 0;

        if (!e.hold_zero && !e.hold_one && e.median[0][0] < 2 && e.median[0][1] < 2) {
            if (e.zero_run) {
                if (--e.zero_run) {
                    decay_slow_level(e.slow_level[ch]);
                    buffer[w] = 0;
                    continue;
                }
            } else {
                if (!read_count_code(&reader, &e.zero_run))
                    break;
                if (e.zero_run) {
                    decay_slow_level(e.slow_level[ch]);
                    for (auto &medians : e.median)
                        medians[0] = medians[1] = 0;
                    buffer[w] = 0;
                    continue;
                }
            }
        }

        // An invalid code leaves the state as it was: the holds and medians change only once
        // the magnitude is read, and a refresh of the error limits made for this value is undone.
        uint32_t ones;
        uint32_t next_hold_one = e.hold_one;
        int32_t next_hold_zero = 0;
        if (!e.hold_zero) {
            uint32_t t;
            if (!read_ones_count(&reader, &t))
                break;
            ones = (t >> 1) + e.hold_one;
            next_hold_one = t & 1;
            next_hold_zero = static_cast<int32_t>(1 - next_hold_one);
        } else {
            ones = 0;
        }

        const uint32_t acc_before[2] = {e.bitrate_acc[0], e.bitrate_acc[1]};
        const uint32_t limit_before[2] = {e.error_limit[0], e.error_limit[1]};
        if ((flags & HYBRID_FLAG) && ch == 0)
            update_error_limits(e, flags);

        uint32_t low;
        uint32_t high;
        magnitude_range(e, ch, ones, &low, &high);

        uint32_t magnitude;
        if (e.error_limit[ch] == 0) {
            magnitude = low + bounded_code(&reader, high - low);
        } else if (!narrow_magnitude(&reader, low, high, e.error_limit[ch], &magnitude)) {
            e.bitrate_acc[0] = acc_before[0];
            e.bitrate_acc[1] = acc_before[1];
            e.error_limit[0] = limit_before[0];
            e.error_limit[1] = limit_before[1];
            break;
        }

        e.hold_one = next_hold_one;
        e.hold_zero = next_hold_zero;
        update_medians(e, ch, ones);

        const uint32_t sign = bs_read_bit(&reader);
        if (flags & HYBRID_BITRATE) {
            decay_slow_level(e.slow_level[ch]);
            e.slow_level[ch] += static_cast<uint32_t>(approx_log2(magnitude));
        }
        buffer[w] = static_cast<int32_t>(sign ? ~magnitude : magnitude);
    }

    // After an invalid code the rest of the asked-for values are zeros, whatever the buffer held.
    for (uint32_t rest = w; rest < total; ++rest)
        buffer[rest] = 0;

    wps->wvbits = reader;
    wps->entropy = e;
    return static_cast<int32_t>(stereo ? w / 2 : w);
}
