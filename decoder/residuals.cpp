// The residual decoder: adaptive ones counts over three running medians per channel, run
// lengths of zeros while the medians are at their smallest, and in hybrid blocks magnitudes
// sent only down to an error limit that follows the bit rate and the signal level.
#include <bit>

#include "wavpack.h"

namespace {

// Longest run of ones before a count code is invalid.
constexpr uint32_t COUNT_CODE_MAX_ONES = 33;
// A ones count of this many ones in a row is invalid; one less is followed by a count code.
constexpr uint32_t ONES_COUNT_MAX = 17;
// A sound stream narrows a magnitude in at most 32 bits; damaged data could narrow forever.
constexpr int NARROWING_MAX_BITS = 40;

// ---------------------------------------------------------------------------------------
// The residual loop's bit window. The record's operations load one byte at a time, each when
// it is first needed; the loop instead holds up to 64 bits ahead of the read position in one
// register, taking whole bytes of the reader's window early while they are there, and calls
// the reader's refill only when an operation needs a bit beyond the window, as the record's
// operations would. When the loop ends, the bytes taken early are handed back, so the record
// holds what its own operations would have left.

struct BitWindow {
    // The bits ahead, first bit lowest: avail bits of whole bytes taken, and above them zeros
    // or the bits of the bytes that follow next.
    uint64_t bits;
    int64_t avail;
    unsigned char *next;
    unsigned char *end;
    // avail less 8 at the last peek, grown by the bits taken since: how far the bytes taken
    // reach beyond the eighth bit of that peek.
    int64_t peek_room;
    // The window's first byte still to be taken when the loop began; null once the reader
    // has been refilled.
    unsigned char *first;
};

// Eight bytes as one little-endian number; compilers make this a single load.
inline uint64_t load_le64(const unsigned char *p)
{
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
           uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 | uint64_t{p[7]} << 56;
}

BitWindow window_open(const bs &record)
{
    BitWindow w;
    w.bits = record.bit_buffer & ((uint64_t{1} << record.pending_bits) - 1);
    w.avail = record.pending_bits;
    w.next = record.cursor + 1;
    w.end = record.buf_end;
    w.peek_room = INT64_MAX / 2;
    w.first = w.next;
    return w;
}

// Takes as many whole bytes as fit, when the window has 8 left; never refills.
inline void window_top_up(BitWindow &w)
{
    if (w.end - w.next < 8)
        return;
    const int64_t taken = (63 - w.avail) >> 3;
    w.bits |= load_le64(w.next) << w.avail;
    w.next += taken;
    w.avail += 8 * taken;
    w.peek_room += 8 * taken;
}

// Takes bytes one at a time until n bits are there, refilling the reader at the window's end
// as the record's own load does: the refilled window's first byte is the one loaded.
[[gnu::noinline]] BitWindow window_load(bs *record, BitWindow w, int64_t n)
{
    while (w.avail < n) {
        if (w.next == w.end) {
            record->cursor = w.end;
            record->refill(record);
            w.next = record->cursor;
            w.end = record->buf_end;
            w.first = nullptr;
        }
        w.bits |= uint64_t{*w.next++} << w.avail;
        w.avail += 8;
        w.peek_room += 8;
    }
    return w;
}

// Makes sure that n bits are there, n from 0 to 33. The loaded window is a separate record
// so that the loop's own stays in registers.
inline void need(bs *record, BitWindow &w, int64_t n)
{
    if (w.avail >= n)
        return;
    window_top_up(w);
    if (w.avail < n) {
        BitWindow loaded = window_load(record, w, n);
        w = loaded;
    }
}

inline void skip(BitWindow &w, int64_t n)
{
    w.bits >>= n;
    w.avail -= n;
}

// The low n bits, n from 0 to 32, consumed.
inline uint32_t take_bits(bs *record, BitWindow &w, int64_t n)
{
    need(record, w, n);
    const uint32_t value = static_cast<uint32_t>(w.bits & ((uint64_t{1} << n) - 1));
    skip(w, n);
    return value;
}

inline uint32_t take_bit(bs *record, BitWindow &w)
{
    return take_bits(record, w, 1);
}

// The next 8 bits, not consumed; marks the peek for the hand-back.
inline uint32_t peek_byte(bs *record, BitWindow &w)
{
    need(record, w, 8);
    w.peek_room = w.avail - 8;
    return static_cast<uint32_t>(w.bits & 0xFF);
}

// Hands the bytes taken early back and writes the reader's position into the record. The
// record's operations would have loaded the whole bytes up to the furthest bit they looked
// at: the last bit consumed or the eighth bit of the last peek, or kept what they held at
// the start.
void window_close(bs *record, BitWindow w)
{
    int64_t room = w.avail < w.peek_room ? w.avail : w.peek_room;
    if (w.first && room > 8 * (w.next - w.first))
        room = 8 * (w.next - w.first);
    const int64_t handed_back = room >> 3;
    const int64_t pending = w.avail - 8 * handed_back;
    record->cursor = w.next - 1 - handed_back;
    record->pending_bits = static_cast<int32_t>(pending);
    record->bit_buffer = static_cast<uint32_t>(w.bits & ((uint64_t{1} << pending) - 1));
}

// ---------------------------------------------------------------------------------------
// The codes

// Reads a count code into number; false when it is invalid (33 ones).
[[gnu::always_inline]] inline bool read_count_code(bs *record, BitWindow &w, uint32_t *number)
{
    uint32_t ones = 0;
    while (ones < COUNT_CODE_MAX_ONES && take_bit(record, w))
        ++ones;
    if (ones == COUNT_CODE_MAX_ONES)
        return false;
    if (ones < 2)
        *number = ones;
    else
        *number = (1u << (ones - 1)) + take_bits(record, w, ones - 1);
    return true;
}

// Reads the unary ones count t of a value; false when it is invalid. Counts below 8 take one
// peeked byte.
[[gnu::always_inline]] inline bool read_ones_count(bs *record, BitWindow &w, uint32_t *t)
{
    const uint32_t peeked = peek_byte(record, w);
    if (peeked != 0xFF) {
        *t = trailing_ones_table[peeked];
        skip(w, *t + 1);
        return true;
    }
    skip(w, 8);
    uint32_t ones = 8;
    while (ones < ONES_COUNT_MAX && take_bit(record, w))
        ++ones;
    if (ones == ONES_COUNT_MAX)
        return false;
    if (ones == 16) {
        uint32_t extra;
        if (!read_count_code(record, w, &extra))
            return false;
        ones += extra;
    }
    *t = ones;
    return true;
}

// Narrows [low, high] bit by bit to the error limit; false when the range is still too wide
// after the bound on bits (only damaged data gets there). The bits are taken from the window
// in runs, loading one more byte only when a bit is needed and none is there.
[[gnu::always_inline]] inline bool narrow_magnitude(bs *record, BitWindow &w, uint32_t low, uint32_t high,
                                                    uint32_t limit, uint32_t *magnitude)
{
    uint32_t mid = (high + low + 1) >> 1;
    int64_t bits = 0;
    while (high - low > limit) {
        if (bits == NARROWING_MAX_BITS)
            return false;
        need(record, w, 1);
        const int64_t run = w.avail < NARROWING_MAX_BITS - bits ? w.avail : NARROWING_MAX_BITS - bits;
        int64_t taken = 0;
        for (; taken < run && high - low > limit; ++taken) {
            if ((w.bits >> taken) & 1)
                low = mid;
            else
                high = mid - 1;
            mid = (high + low + 1) >> 1;
        }
        skip(w, taken);
        bits += taken;
    }
    *magnitude = mid;
    return true;
}

// The bounded code on the record's own bit operations.
uint32_t bounded_code(bs *reader, uint32_t maxcode)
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

// ---------------------------------------------------------------------------------------
// Entropy state updates

inline void decay_slow_level(uint32_t &level)
{
    level -= (level + 128) >> 8;
}

// The error limit for a log level and a bit rate: 0 when the rate is more than 255 above it.
inline uint32_t level_error_limit(int32_t level, int32_t bitrate)
{
    return level - bitrate < -255 ? 0 : static_cast<uint32_t>(exp2s(level - bitrate + 256));
}

[[gnu::always_inline]] inline void update_error_limits(EntropyState &e, uint32_t flags)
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

// ---------------------------------------------------------------------------------------
// The loop

struct WordsLoop {
    bs *record;
    BitWindow w;
    EntropyState e;
    uint32_t flags;
};

// Zero-run mode, for a value that may start or continue a run: true when the value is a zero
// of the run (stored), false when it is decoded from its ones count; stop is set on an
// invalid run length.
template <int Ch> [[gnu::always_inline]] inline bool zero_of_run(WordsLoop &s, int32_t *out, bool *stop)
{
    EntropyState &e = s.e;
    if (e.zero_run) {
        if (!--e.zero_run)
            return false;
    } else {
        if (!read_count_code(s.record, s.w, &e.zero_run)) {
            *stop = true;
            return false;
        }
        if (!e.zero_run)
            return false;
        e.median[0][0] = e.median[0][1] = 0;
        e.median[1][0] = e.median[1][1] = 0;
        e.median[2][0] = e.median[2][1] = 0;
    }
    decay_slow_level(e.slow_level[Ch]);
    *out = 0;
    return true;
}

// The truncated binary code for 0 ... maxcode, and the value's sign after it: all but the
// code's last bit in one read, the last only for the values with the longer code.
[[gnu::always_inline]] inline uint32_t take_code_and_sign(bs *record, BitWindow &w, uint32_t maxcode,
                                                          uint32_t *sign)
{
    if (maxcode == 0) {
        *sign = take_bit(record, w);
        return 0;
    }
    // The values below extras have the shorter code of top bits.
    const int64_t top = 31 ^ std::countl_zero(maxcode);
    const uint32_t shorter_mask = (1u << top) - 1;
    const uint32_t extras = 2 * shorter_mask + 1 - maxcode;
    // With the longest code and the sign in the window, one check does for both lengths.
    if (w.avail < top + 2)
        need(record, w, top + 1);
    const uint32_t value = static_cast<uint32_t>(w.bits) & shorter_mask;
    if (value < extras) {
        skip(w, top);
        *sign = static_cast<uint32_t>(w.bits) & 1;
        skip(w, 1);
        return value;
    }
    if (w.avail < top + 2)
        need(record, w, top + 2);
    skip(w, top);
    const uint32_t last = static_cast<uint32_t>(w.bits) & 1;
    *sign = static_cast<uint32_t>(w.bits >> 1) & 1;
    skip(w, 2);
    return 2 * value - extras + last;
}

// The magnitude range that the ones count selects from the channel's medians: its lowest
// value and its width.
inline void magnitude_range(const EntropyState &e, int ch, uint32_t ones, uint32_t *low, uint32_t *step)
{
    const uint32_t step0 = (e.median[0][ch] >> 4) + 1;
    if (ones == 0) {
        *low = 0;
        *step = step0;
        return;
    }
    const uint32_t step1 = (e.median[1][ch] >> 4) + 1;
    if (ones == 1) {
        *low = step0;
        *step = step1;
        return;
    }
    const uint32_t step2 = (e.median[2][ch] >> 4) + 1;
    *low = step0 + step1 + (ones - 2) * step2;
    *step = step2;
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

// The rest of a value once its ones count is known: the error limits, the range, the
// magnitude, the sign and the medians. False on a range that does not narrow; the holds,
// medians, levels, bit rates and error limits are then left as they were.
template <int Ch, bool Hybrid, bool Exact>
[[gnu::always_inline]] inline bool finish_value(WordsLoop &s, int32_t *out, uint32_t ones,
                                                uint32_t next_hold_one, int32_t next_hold_zero)
{
    EntropyState &e = s.e;
    BitWindow &w = s.w;

    uint32_t acc_before[2];
    uint32_t limit_before[2];
    if constexpr (Hybrid && Ch == 0) {
        acc_before[0] = e.bitrate_acc[0];
        acc_before[1] = e.bitrate_acc[1];
        limit_before[0] = e.error_limit[0];
        limit_before[1] = e.error_limit[1];
        update_error_limits(e, s.flags);
    }

    uint32_t low;
    uint32_t step;
    magnitude_range(e, Ch, ones, &low, &step);
    // The exact code always completes the value: the medians can move at once.
    if constexpr (Exact)
        update_medians(e, Ch, ones);

    uint32_t magnitude;
    uint32_t sign;
    if (Exact || e.error_limit[Ch] == 0) {
        magnitude = low + take_code_and_sign(s.record, w, step - 1, &sign);
    } else {
        if (!narrow_magnitude(s.record, w, low, low + step - 1, e.error_limit[Ch], &magnitude)) {
            if constexpr (Hybrid && Ch == 0) {
                e.bitrate_acc[0] = acc_before[0];
                e.bitrate_acc[1] = acc_before[1];
                e.error_limit[0] = limit_before[0];
                e.error_limit[1] = limit_before[1];
            }
            return false;
        }
        sign = take_bit(s.record, w);
    }

    e.hold_one = next_hold_one;
    e.hold_zero = next_hold_zero;
    if constexpr (!Exact)
        update_medians(e, Ch, ones);

    if (Hybrid && (s.flags & HYBRID_BITRATE)) {
        decay_slow_level(e.slow_level[Ch]);
        e.slow_level[Ch] += static_cast<uint32_t>(approx_log2(magnitude));
    }
    *out = static_cast<int32_t>(magnitude ^ (0u - sign));
    return true;
}

// Decodes one value of channel Ch into out; false on an invalid code, which leaves the holds,
// medians, levels, bit rates and error limits as they were.
template <int Ch, bool Hybrid, bool Exact>
[[gnu::always_inline]] inline bool decode_value(WordsLoop &s, int32_t *out)
{
    EntropyState &e = s.e;
    BitWindow &w = s.w;

    if (e.hold_zero)
        return finish_value<Ch, Hybrid, Exact>(s, out, 0, e.hold_one, 0);
    if ((e.median[0][0] | e.median[0][1]) < 2 && !e.hold_one) {
        bool stop = false;
        if (zero_of_run<Ch>(s, out, &stop))
            return true;
        if (stop)
            return false;
    }
    // A ones count below 8 from the byte in the window; longer counts, and a window that
    // holds less than a byte, through read_ones_count.
    uint32_t t;
    const uint32_t peeked = static_cast<uint32_t>(w.bits & 0xFF);
    if (w.avail >= 8 && peeked != 0xFF) {
        w.peek_room = w.avail - 8;
        t = trailing_ones_table[peeked];
        skip(w, t + 1);
    } else if (!read_ones_count(s.record, w, &t)) {
        return false;
    }
    const uint32_t next_hold_one = t & 1;
    return finish_value<Ch, Hybrid, Exact>(s, out, (t >> 1) + e.hold_one, next_hold_one,
                                           static_cast<int32_t>(1 - next_hold_one));
}

// Decodes up to total values; returns how many were stored. The reader and the entropy state
// stay in locals and are written back once. Exact: every magnitude has the exact code, as in
// a lossless block, where the error limits stay 0.
template <bool Stereo, bool Hybrid, bool Exact>
[[gnu::noinline]] uint32_t decode_values(WavpackStream *wps, int32_t *buffer, uint32_t total)
{
    WordsLoop s{&wps->wvbits, window_open(wps->wvbits), wps->entropy, wps->header.flags};
    int32_t *out = buffer;
    int32_t *const end = buffer + total;
    if constexpr (Stereo) {
        for (; out != end; out += 2) {
            if (!decode_value<0, Hybrid, Exact>(s, out))
                break;
            if (!decode_value<1, Hybrid, Exact>(s, out + 1)) {
                ++out;
                break;
            }
        }
    } else {
        for (; out != end; ++out)
            if (!decode_value<0, Hybrid, Exact>(s, out))
                break;
    }
    window_close(s.record, s.w);
    wps->entropy = s.e;
    return static_cast<uint32_t>(out - buffer);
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
    const uint32_t total = static_cast<uint32_t>(count) * static_cast<uint32_t>(channels);
    if (total == 0)
        return 0;

    const bool stereo = channels == 2;
    const EntropyState &e = wps->entropy;
    uint32_t w;
    if (wps->header.flags & HYBRID_FLAG)
        w = stereo ? decode_values<true, true, false>(wps, buffer, total)
                   : decode_values<false, true, false>(wps, buffer, total);
    else if (e.error_limit[0] || e.error_limit[1])
        w = stereo ? decode_values<true, false, false>(wps, buffer, total)
                   : decode_values<false, false, false>(wps, buffer, total);
    else
        w = stereo ? decode_values<true, false, true>(wps, buffer, total)
                   : decode_values<false, false, true>(wps, buffer, total);

    // After an invalid code the rest of the asked-for values are zeros, whatever the buffer held.
    for (uint32_t rest = w; rest < total; ++rest)
        buffer[rest] = 0;

    return static_cast<int32_t>(stereo ? w / 2 : w);
}
