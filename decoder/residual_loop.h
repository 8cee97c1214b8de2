// The residual decoder's loop: adaptive ones counts over three running medians per channel, run
// lengths of zeros while the medians are at their smallest, and in hybrid blocks magnitudes
// sent only down to an error limit that follows the bit rate and the signal level. Built twice,
// by residuals.cpp for any x86-64 processor and by residuals_avx2.cpp for one with AVX2, BMI1,
// BMI2 and LZCNT, whose shifts, bit counts and masks take fewer instructions and no flags, and
// whose vectors move each channel's three medians at once (see LoopEntropy); everything here has
// internal linkage.
//
// Checker: tests/engine/residuals_test.cpp runs every variant of get_words against the plain
// decoder of tests/support/engine/residual_reference.cpp on random data, the entropy state and
// the whole reader record compared, in memory, streamed through small windows, and over long
// bitstreams through windows of the usual sizes, where most values take the fast path.
#pragma once

#include <bit>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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
    // avail at the last peek, grown by the bits taken since: how far the bytes taken reach
    // beyond the first bit of that peek.
    int64_t peek_reach;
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

BitWindow window_open(const bs &reader)
{
    BitWindow w;
    w.bits = reader.bit_buffer & ((uint64_t{1} << reader.pending_bits) - 1);
    w.avail = reader.pending_bits;
    w.next = reader.cursor + 1;
    w.end = reader.buf_end;
    w.peek_reach = INT64_MAX / 2;
    w.first = w.next;
    return w;
}

// Takes as many whole bytes as fit; the window must have 8 left. Never refills.
inline void window_fill(BitWindow &w)
{
    const int64_t taken = (63 - w.avail) >> 3;
    w.bits |= load_le64(w.next) << w.avail;
    w.next += taken;
    w.peek_reach += 8 * taken;
    // The whole bytes that fit leave the bits below a byte as they were: 56 to 63 bits.
    w.avail |= 56;
}

// Takes bytes one at a time until n bits are there, refilling the reader at the window's end
// as the record's own load does: the refilled window's first byte is the one loaded.
[[gnu::noinline]] BitWindow window_load(bs *reader, BitWindow w, int64_t n)
{
    while (w.avail < n) {
        if (w.next == w.end) {
            reader->cursor = w.end;
            reader->refill(reader);
            w.next = reader->cursor;
            w.end = reader->buf_end;
            w.first = nullptr;
        }
        w.bits |= uint64_t{*w.next++} << w.avail;
        w.avail += 8;
        w.peek_reach += 8;
    }
    return w;
}

// Makes sure that n bits are there, n from 0 to 33. The loaded window is a separate record
// so that the loop's own stays in registers.
inline void need(bs *reader, BitWindow &w, int64_t n)
{
    if (w.avail >= n)
        return;
    if (w.end - w.next >= 8)
        window_fill(w);
    if (w.avail < n) {
        BitWindow loaded = window_load(reader, w, n);
        w = loaded;
    }
}

inline void skip(BitWindow &w, int64_t n)
{
    w.bits >>= n;
    w.avail -= n;
}

// The low n bits, n from 0 to 32, consumed.
inline uint32_t take_bits(bs *reader, BitWindow &w, int64_t n)
{
    need(reader, w, n);
    const uint32_t value = static_cast<uint32_t>(w.bits & ((uint64_t{1} << n) - 1));
    skip(w, n);
    return value;
}

inline uint32_t take_bit(bs *reader, BitWindow &w)
{
    return take_bits(reader, w, 1);
}

// Hands the bytes taken early back and writes the reader's position into the record. The
// record's operations would have loaded the whole bytes up to the furthest bit they looked
// at: the last bit consumed or the eighth bit of the last peek, or kept what they held at
// the start.
void window_close(bs *reader, BitWindow w)
{
    const int64_t peek_room = w.peek_reach - 8;
    int64_t room = w.avail < peek_room ? w.avail : peek_room;
    if (w.first && room > 8 * (w.next - w.first))
        room = 8 * (w.next - w.first);
    const int64_t handed_back = room >> 3;
    const int64_t pending = w.avail - 8 * handed_back;
    reader->cursor = w.next - 1 - handed_back;
    reader->pending_bits = static_cast<int32_t>(pending);
    reader->bit_buffer = static_cast<uint32_t>(w.bits & ((uint64_t{1} << pending) - 1));
}

// ---------------------------------------------------------------------------------------
// Selections. Where a choice follows the data, a branch is mispredicted about half the time;
// GCC often makes a branch of a plain ?: all the same, so there the choice on x86-64 is a
// compare and a conditional move. Clang selects by itself; its builds (sanitizers, fuzzing)
// run the plain forms, so the tests run both.

// Two selections on one compare: b1 and b2 become a1 and a2 where x >= y (unsigned).
inline void select_two_at_least(uint32_t x, uint32_t y, uint32_t a1, uint32_t a2, uint32_t *b1, uint32_t *b2)
{
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    asm("cmpl %3, %2\n\tcmovael %4, %0\n\tcmovael %5, %1"
        : "+&r"(*b1), "+&r"(*b2)
        : "r"(x), "ri"(y), "rm"(a1), "rm"(a2)
        : "cc");
#else
    if (x >= y) {
        *b1 = a1;
        *b2 = a2;
    }
#endif
}

// b becomes a where x >= y (unsigned).
inline void select_at_least(uint32_t x, uint32_t y, int64_t a, int64_t &b)
{
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    asm("cmpl %2, %1\n\tcmovaeq %3, %0" : "+r"(b) : "r"(x), "ri"(y), "rm"(a) : "cc");
#else
    if (x >= y)
        b = a;
#endif
}

// The truncated binary code's choice between its two lengths, on one compare: where value >=
// extras, the code is the longer one's, of top + 1 bits rather than top. used: the code's
// length and one bit more, the sign's.
inline void select_code_length(uint32_t value, uint32_t extras, uint32_t longer_code, uint32_t top,
                               uint32_t *code, uint32_t *used)
{
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    asm("cmpl %2, %0\n\tcmovael %3, %0\n\tsbbl $-2, %1"
        : "+&r"(value), "+&r"(top)
        : "r"(extras), "rm"(longer_code)
        : "cc");
    *code = value;
    *used = top;
#else
    *code = value >= extras ? longer_code : value;
    *used = top + 1 + (value >= extras);
#endif
}

// All ones when bit n of x is set, else 0; n from 0 to 63.
inline uint32_t bit_mask(uint64_t x, uint64_t n)
{
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    uint32_t mask;
    asm("btq %2, %1\n\tsbbl %0, %0" : "=r"(mask) : "r"(x), "r"(n) : "cc");
    return mask;
#else
    return 0u - static_cast<uint32_t>((x >> n) & 1);
#endif
}

// ---------------------------------------------------------------------------------------
// The codes

// Reads a count code into number; false when it is invalid (33 ones).
[[gnu::always_inline]] inline bool read_count_code(bs *reader, BitWindow &w, uint32_t *number)
{
    uint32_t ones = 0;
    while (ones < COUNT_CODE_MAX_ONES && take_bit(reader, w))
        ++ones;
    if (ones == COUNT_CODE_MAX_ONES)
        return false;
    if (ones < 2)
        *number = ones;
    else
        *number = (1u << (ones - 1)) + take_bits(reader, w, ones - 1);
    return true;
}

// Reads the rest of a ones count whose peeked byte was all ones into t, 8 or more; false when
// it is invalid.
[[gnu::always_inline]] inline bool read_long_ones_count(bs *reader, BitWindow &w, uint32_t *t)
{
    skip(w, 8);
    uint32_t ones = 8;
    while (ones < ONES_COUNT_MAX && take_bit(reader, w))
        ++ones;
    if (ones == ONES_COUNT_MAX)
        return false;
    if (ones == 16) {
        uint32_t extra;
        if (!read_count_code(reader, w, &extra))
            return false;
        ones += extra;
    }
    *t = ones;
    return true;
}

// Narrows [low, high] bit by bit to the error limit; false when the range is still too wide
// after the bound on bits (only damaged data gets there). The bits are taken from the window
// in runs, loading one more byte only when a bit is needed and none is there.
[[gnu::always_inline]] inline bool narrow_magnitude(bs *reader, BitWindow &w, uint32_t low, uint32_t high,
                                                    uint32_t limit, uint32_t *magnitude)
{
    uint32_t mid = (high + low + 1) >> 1;
    int64_t bits = 0;
    while (high - low > limit) {
        if (bits == NARROWING_MAX_BITS)
            return false;
        need(reader, w, 1);
        const int64_t run = w.avail < NARROWING_MAX_BITS - bits ? w.avail : NARROWING_MAX_BITS - bits;
        int64_t taken = 0;
        // A 1 bit takes the upper half, a 0 the lower: a selection, as the bits are data.
        for (; taken < run && high - low > limit; ++taken) {
            const uint32_t upper = 0u - static_cast<uint32_t>((w.bits >> taken) & 1);
            low += (mid - low) & upper;
            high = mid - 1 + ((high - mid + 1) & upper);
            mid = (high + low + 1) >> 1;
        }
        skip(w, taken);
        bits += taken;
    }
    *magnitude = mid;
    return true;
}

// Narrowing as above for ranges that stay clear of wrapping: low <= high < 2^31 and a limit
// below 2^31. The size of the range after k bits is (size + r) >> k, r being those k bits
// with the first lowest, so the number of bits is known before they are taken: the least k
// whose largest size fits the limit, or one less where the bits make the range small enough
// there. The bits then narrow without a branch on them.
constexpr uint32_t NARROWING_PLAIN = 0x80000000u;

[[gnu::always_inline]] inline uint32_t narrow_counted(BitWindow &w, uint32_t low, uint32_t high,
                                                      uint32_t limit)
{
    const uint32_t size = high - low + 1;
    const uint32_t fits = limit + 1;
    const int below = std::bit_width(size - 1) - std::bit_width(fits);
    const int guess = below > 0 ? below : 0;
    int count = guess + (uint64_t{size} > (uint64_t{fits} << guess));
    // No branch on whether there is a bit to spare: a range that fits takes none half the time.
    const bool narrows = count > 0;
    const int sooner = narrows ? count - 1 : 0;
    const uint64_t first = w.bits & ((uint64_t{1} << sooner) - 1);
    count -= narrows & (((size + first) >> sooner) <= fits);
    uint32_t left = size;
    uint32_t offset = 0;
    uint64_t bits = w.bits;
    for (int i = 0; i < count; ++i) {
        const uint32_t half = left >> 1;
        const uint32_t upper = static_cast<uint32_t>(bits) & 1;
        offset += half & (0u - upper);
        left = half + (left & upper);
        bits >>= 1;
    }
    skip(w, count);
    return low + offset + (left >> 1);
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

// State: the record's EntropyState or the loop's own (LoopEntropy), which have the same fields for it.
template <typename State> [[gnu::always_inline]] inline void update_error_limits(State &e, uint32_t flags)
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
// The loop. Most values take a fast path that has the bits it needs in the window and selects
// rather than branches wherever the choice follows the data: the holds, the ones count's
// range, the code's length, the narrowing's halves. The rest, and whatever the fast path
// declines, take a general path that checks every read.

// The ones count's first byte: a count of this many ones goes on bit by bit.
constexpr uint32_t ONES_BYTE = 8;

// The medians as the loop keeps them: in the AVX2 build each channel's three side by side (lane 3
// unused), so that they move together as one vector; in the plain build as the record keeps them,
// on which its loop takes about 4% fewer instructions than on the other layout.
#if defined(__AVX2__)
struct Medians {
    alignas(16) uint32_t by_channel[2][4];
};

inline uint32_t &median_of(Medians &m, int ch, int k)
{
    return m.by_channel[ch][k];
}

inline uint32_t median_of(const Medians &m, int ch, int k)
{
    return m.by_channel[ch][k];
}
#else
using Medians = uint32_t[3][2];

inline uint32_t &median_of(Medians &m, int ch, int k)
{
    return m[k][ch];
}

inline uint32_t median_of(const Medians &m, int ch, int k)
{
    return m[k][ch];
}
#endif

// The entropy state as the loop keeps it: in the AVX2 build the record's fields with the medians
// as above, in the plain build the record itself.
#if defined(__AVX2__)
struct LoopEntropy {
    int32_t bitrate_delta[2];
    uint32_t bitrate_acc[2];
    Medians median;
    uint32_t slow_level[2];
    uint32_t error_limit[2];
    uint32_t hold_one;
    uint32_t zero_run;
    int32_t hold_zero;
};

// The fields that the record and the loop's state lay out alike.
template <typename From, typename To> void copy_common_fields(const From &from, To &to)
{
    for (int ch = 0; ch < 2; ++ch) {
        to.bitrate_delta[ch] = from.bitrate_delta[ch];
        to.bitrate_acc[ch] = from.bitrate_acc[ch];
        to.slow_level[ch] = from.slow_level[ch];
        to.error_limit[ch] = from.error_limit[ch];
    }
    to.hold_one = from.hold_one;
    to.zero_run = from.zero_run;
    to.hold_zero = from.hold_zero;
}

LoopEntropy loop_entropy(const EntropyState &e)
{
    LoopEntropy l{};
    copy_common_fields(e, l);
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 3; ++k)
            median_of(l.median, ch, k) = e.median[k][ch];
    return l;
}

void store_loop_entropy(const LoopEntropy &l, EntropyState &e)
{
    copy_common_fields(l, e);
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 3; ++k)
            e.median[k][ch] = median_of(l.median, ch, k);
}
#else
using LoopEntropy = EntropyState;

LoopEntropy loop_entropy(const EntropyState &e)
{
    return e;
}

void store_loop_entropy(const LoopEntropy &l, EntropyState &e)
{
    e = l;
}
#endif

// Zero-run mode needs the first medians of both channels below 2.
inline bool first_medians_small(const LoopEntropy &e)
{
    return (median_of(e.median, 0, 0) | median_of(e.median, 1, 0)) < 2;
}

// The holds as the loop keeps them, so that the next ones count is arithmetic on the window
// alone, with no look-up between one value's bits and the next's. lift: 3 under hold_zero,
// where the count takes no bits, and 2 otherwise (see ones_taken). carry: 1 under either
// hold, 0 under neither; twice it, added to the bits the count takes, ranks the count (see
// OnesCount).
struct Holds {
    uint32_t lift;
    uint32_t carry;
};

constexpr uint32_t LIFT = 2;

Holds holds_of(const LoopEntropy &e)
{
    return {LIFT | (e.hold_zero ? 1u : 0u), (e.hold_one || e.hold_zero) ? 1u : 0u};
}

inline bool holds_zero(Holds holds)
{
    return holds.lift & 1;
}

void store_holds(LoopEntropy &e, Holds holds)
{
    e.hold_zero = holds_zero(holds) ? 1 : 0;
    e.hold_one = (holds.carry && !holds_zero(holds)) ? 1 : 0;
}

struct WordsLoop {
    bs *reader;
    BitWindow w;
    LoopEntropy e;
    uint32_t flags;
    // The holds, in the loop; the record's fields at its end.
    Holds holds;
};

void clear_medians(Medians &m)
{
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < 3; ++k)
            median_of(m, ch, k) = 0;
}

// Zero-run mode, for a value that may start or continue a run: true when the value is a zero
// of the run (stored), false when it is decoded from its ones count; stop is set on an
// invalid run length.
template <int Ch> [[gnu::always_inline]] inline bool zero_of_run(WordsLoop &s, int32_t *out, bool *stop)
{
    LoopEntropy &e = s.e;
    if (e.zero_run) {
        if (!--e.zero_run)
            return false;
    } else {
        if (!read_count_code(s.reader, s.w, &e.zero_run)) {
            *stop = true;
            return false;
        }
        if (!e.zero_run)
            return false;
        clear_medians(e.median);
    }
    decay_slow_level(e.slow_level[Ch]);
    *out = 0;
    return true;
}

// The bits that a ones count of t ones takes with the 0 that ends it, t + 1, or none under
// hold_zero: the trailing ones of the window's bits moved up over a 1 (or a 0 under
// hold_zero), found as the trailing zeros of that plus 1, which is the bits doubled plus the
// lift. More than ONES_BYTE when the first byte is all ones and the count goes on.
inline uint32_t ones_taken(uint64_t bits, Holds holds)
{
    return static_cast<uint32_t>(std::countr_zero(2 * static_cast<uint32_t>(bits) + holds.lift));
}

// The holds after a ones count that took taken bits, at most ONES_BYTE: hold_zero after an
// even count (taken odd), hold_one after an odd one, neither after a count under hold_zero
// (taken 0).
inline Holds holds_after(uint32_t taken)
{
    return {LIFT | (taken & 1), (taken + ONES_BYTE - 1) / ONES_BYTE};
}

// The holds after a ones count of t, ONES_BYTE or more.
inline Holds holds_after_long(uint32_t t)
{
    return {LIFT | (~t & 1), 1};
}

// The truncated binary code for 0 ... maxcode, and the value's sign after it: all but the
// code's last bit in one read, the last only for the values with the longer code. The code's
// length is a selection, not a branch: it follows the data. Careful: the window may lack
// the bits, near the end of the reader's window; otherwise it holds at least 33.
template <bool Careful>
[[gnu::always_inline]] inline uint32_t take_code_and_sign(bs *reader, BitWindow &w, uint32_t maxcode,
                                                          uint32_t top, uint32_t *sign_mask)
{
    // The values below extras have the shorter code of top bits, top being top_bit(maxcode);
    // a maxcode of 0 takes the shorter code of no bits.
    const uint32_t shorter_mask = (1u << top) - 1;
    const uint32_t extras = 2 * shorter_mask + 1 - maxcode;
    // The shorter code and a bit after it, whether the code's last or the sign, are always
    // read; the sign after the longer code only for that.
    if constexpr (Careful)
        need(reader, w, top + 1);
    const uint32_t value = static_cast<uint32_t>(w.bits) & shorter_mask;
    const uint32_t longer = value >= extras;
    if constexpr (Careful)
        need(reader, w, top + 1 + longer);
    const uint32_t last = static_cast<uint32_t>(w.bits >> top) & 1;
    uint32_t code;
    uint32_t used;
    select_code_length(value, extras, 2 * value - extras + last, top, &code, &used);
    // The sign is the last bit used: bit used of the bits moved up by one, which are at hand
    // before used is.
    *sign_mask = bit_mask(w.bits << 1, used);
    skip(w, used);
    return code;
}

// How a value moves each median of its channel, by its ones count 0, 1, 2 or more: a median
// is decreased by 2 / 2^shift of itself when the value fell inside its range, increased by
// 5 / 2^shift when it lay beyond, left alone when below; shift is 7, 6 and 5 for the
// medians 0, 1 and 2. Each move is factor x ((median + bias) >> shift), modulo 2^32.
// Rises of 5 against falls of 2 settle a median where about 2 values in 7 lie beyond its range
// (5p = 2(1 - p)); medians 1 and 2 see only the values beyond the ranges below them, so they
// move in larger steps. The biases make every rise at least 5, so a median at 0 grows again,
// while a fall from 1 rounds to nothing.
struct MedianMove {
    uint32_t factor;
    uint32_t bias;
};

constexpr uint32_t DOWN = 0u - 2;
constexpr uint32_t UP = 5;

// Three moves, of medians 0, 1 and 2, for each ones count 0, 1, 2 and more.
constexpr MedianMove median_moves[4][3] = {
    {{DOWN, 126}, {0, 0}, {0, 0}},
    {{UP, 128}, {DOWN, 62}, {0, 0}},
    {{UP, 128}, {UP, 64}, {DOWN, 30}},
    {{UP, 128}, {UP, 64}, {UP, 32}},
};

// A ones count u as the range and the median moves use it: its rank, which selects the range
// (range 1 from rank 3 on, range 2 from rank 5 on) and the moves, and the steps of median 2
// that the range lies beyond that median's first. A count within its first byte has the rank
// taken + 2 x carry, 2u + 1 or 2u + 2 (1 to ONES_BYTE + 2; 2 under hold_zero, where the count
// takes no bits), found with no look-up; a longer one has the rank 7.
struct OnesCount {
    uint32_t rank;
    uint32_t beyond;
};

constexpr uint32_t ONES_RANKS = ONES_BYTE + 3;

constexpr OnesCount ones_count(uint32_t ones)
{
    return {2 * (ones < 3 ? ones : 3) + 1, ones < 2 ? 0 : ones - 2};
}

// What a rank gives: the median moves and, for a short count, the steps beyond. Each field is
// an array by rank, so that every look-up is one operand off the table's address and the rank.
// Rank 0 does not occur.
struct RankTable {
    uint32_t factor[3][ONES_RANKS];
    uint32_t bias[3][ONES_RANKS];
    uint32_t beyond[ONES_RANKS];
};

constexpr RankTable make_rank_table()
{
    RankTable table{};
    for (uint32_t rank = 1; rank < ONES_RANKS; ++rank) {
        const uint32_t ones = (rank - 1) >> 1;
        const MedianMove(&moves)[3] = median_moves[ones < 3 ? ones : 3];
        for (int k = 0; k < 3; ++k) {
            table.factor[k][rank] = moves[k].factor;
            table.bias[k][rank] = moves[k].bias;
        }
        table.beyond[rank] = ones_count(ones).beyond;
    }
    return table;
}

constexpr RankTable rank_table = make_rank_table();

inline OnesCount short_ones_count(uint32_t taken, Holds holds)
{
    const uint32_t rank = taken + 2 * holds.carry;
    return {rank, rank_table.beyond[rank]};
}

// The magnitude range that the ones count selects from the channel's medians: its width less
// 1, and its lowest value. Selections rather than branches, as the ones count follows the data.
struct MagnitudeRange {
    uint32_t maxcode;
    uint32_t low;
    uint32_t top; // the bit length of maxcode less 1, and 0 for a maxcode of 0
};

inline uint32_t top_bit(uint32_t maxcode)
{
    return 31 ^ static_cast<uint32_t>(std::countl_zero(maxcode | 1));
}

[[gnu::always_inline]] inline MagnitudeRange magnitude_range(const Medians &median, int ch, OnesCount ones)
{
    const uint32_t code0 = median_of(median, ch, 0) >> 4;
    const uint32_t code1 = median_of(median, ch, 1) >> 4;
    const uint32_t code2 = median_of(median, ch, 2) >> 4;
    // The code's length is found once, from the range selected.
    uint32_t maxcode = code0;
    uint32_t low = 0;
    select_two_at_least(ones.rank, 3, code1, code0 + 1, &maxcode, &low);
    select_two_at_least(ones.rank, 5, code2, code0 + code1 + 2, &maxcode, &low);
    return {maxcode, low + ones.beyond * (code2 + 1), top_bit(maxcode)};
}

template <int K> [[gnu::always_inline]] inline void move_median(uint32_t &m, uint32_t rank)
{
    m += rank_table.factor[K][rank] * ((m + rank_table.bias[K][rank]) >> (7 - K));
}

#if defined(__AVX2__)
// The moves of the three medians by rank, as vectors: factors, biases, and the shifts 7, 6 and 5.
struct VectorMoveTable {
    alignas(16) uint32_t factor[ONES_RANKS][4];
    alignas(16) uint32_t bias[ONES_RANKS][4];
};

constexpr VectorMoveTable make_vector_move_table()
{
    VectorMoveTable table{};
    for (uint32_t rank = 1; rank < ONES_RANKS; ++rank)
        for (int k = 0; k < 3; ++k) {
            table.factor[rank][k] = rank_table.factor[k][rank];
            table.bias[rank][k] = rank_table.bias[k][rank];
        }
    return table;
}

constexpr VectorMoveTable vector_move_table = make_vector_move_table();

// Moves the channel's medians toward a value decoded with the given ones count, the three at once
// in one vector: the same moves in a third of the instructions.
[[gnu::always_inline]] inline void update_medians(Medians &median, int ch, OnesCount ones)
{
    auto *const at = reinterpret_cast<__m128i *>(median.by_channel[ch]);
    const auto row = [&](const uint32_t(&values)[ONES_RANKS][4]) {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(values[ones.rank]));
    };
    const __m128i m = _mm_load_si128(at);
    const __m128i steps =
        _mm_srlv_epi32(_mm_add_epi32(m, row(vector_move_table.bias)), _mm_set_epi32(0, 5, 6, 7));
    _mm_store_si128(at, _mm_add_epi32(m, _mm_mullo_epi32(steps, row(vector_move_table.factor))));
}
#else
// Moves the channel's medians toward a value decoded with the given ones count, by table
// rather than by branches: the ones count follows the data.
[[gnu::always_inline]] inline void update_medians(Medians &median, int ch, OnesCount ones)
{
    move_median<0>(median_of(median, ch, 0), ones.rank);
    move_median<1>(median_of(median, ch, 1), ones.rank);
    move_median<2>(median_of(median, ch, 2), ones.rank);
}
#endif

// The rest of a value once its ones count is known: the error limits, the range, the
// magnitude, the sign and the medians. False on a range that does not narrow; the medians,
// levels, bit rates and error limits are then left as they were.
template <int Ch, bool Hybrid, bool Exact, bool Careful>
[[gnu::always_inline]] inline bool finish_value(bs *reader, BitWindow &w, LoopEntropy &e, uint32_t flags,
                                                int32_t *out, OnesCount ones)
{
    uint32_t acc_before[2];
    uint32_t limit_before[2];
    if constexpr (Hybrid && Ch == 0) {
        acc_before[0] = e.bitrate_acc[0];
        acc_before[1] = e.bitrate_acc[1];
        limit_before[0] = e.error_limit[0];
        limit_before[1] = e.error_limit[1];
        update_error_limits(e, flags);
    }

    // The medians move last, and only once the value is whole.
    const MagnitudeRange range = magnitude_range(e.median, Ch, ones);
    uint32_t magnitude;
    uint32_t sign_mask;
    if (Exact || e.error_limit[Ch] == 0) {
        magnitude = range.low + take_code_and_sign<Careful>(reader, w, range.maxcode, range.top, &sign_mask);
    } else {
        const uint32_t low = range.low;
        const uint32_t high = low + range.maxcode;
        const uint32_t limit = e.error_limit[Ch];
        if (!Careful && low <= high && high < NARROWING_PLAIN && limit < NARROWING_PLAIN) {
            magnitude = narrow_counted(w, low, high, limit);
        } else if (!narrow_magnitude(reader, w, low, high, limit, &magnitude)) {
            if constexpr (Hybrid && Ch == 0) {
                e.bitrate_acc[0] = acc_before[0];
                e.bitrate_acc[1] = acc_before[1];
                e.error_limit[0] = limit_before[0];
                e.error_limit[1] = limit_before[1];
            }
            return false;
        }
        sign_mask = 0u - take_bit(reader, w);
    }
    update_medians(e.median, Ch, ones);

    if (Hybrid && (flags & HYBRID_BITRATE)) {
        decay_slow_level(e.slow_level[Ch]);
        e.slow_level[Ch] += static_cast<uint32_t>(approx_log2(magnitude));
    }
    *out = static_cast<int32_t>(magnitude ^ sign_mask);
    return true;
}

// The hand-back needs the room beyond the last peek, which a value after hold_zero does not do:
// its ones count takes no bits.
inline void mark_peek(BitWindow &w, uint32_t taken)
{
    select_at_least(taken, 1, w.avail, w.peek_reach);
}

// A value from its ones count on, every read checked against the bits there: near the end of
// the reader's window, after long run lengths, and for ones counts of 8 or more. False on an
// invalid code.
template <int Ch, bool Hybrid, bool Exact>
[[gnu::noinline]] bool general_counted_value(WordsLoop *s, int32_t *out)
{
    BitWindow &w = s->w;
    need(s->reader, w, holds_zero(s->holds) ? 0 : ONES_BYTE);
    const uint32_t taken = ones_taken(w.bits, s->holds);
    mark_peek(w, taken);
    OnesCount ones;
    Holds next_holds;
    if (taken > ONES_BYTE) {
        uint32_t t;
        if (!read_long_ones_count(s->reader, w, &t))
            return false;
        ones = ones_count((t >> 1) + (s->holds.carry ? 1 : 0));
        next_holds = holds_after_long(t);
    } else {
        skip(w, taken);
        ones = short_ones_count(taken, s->holds);
        next_holds = holds_after(taken);
    }
    if (!finish_value<Ch, Hybrid, Exact, true>(s->reader, w, s->e, s->flags, out, ones))
        return false;
    s->holds = next_holds;
    return true;
}

// The same from the start of the value, zero-run mode included.
template <int Ch, bool Hybrid, bool Exact> [[gnu::noinline]] bool general_value(WordsLoop *s, int32_t *out)
{
    if (first_medians_small(s->e) && !s->holds.carry) {
        bool stop = false;
        if (zero_of_run<Ch>(*s, out, &stop))
            return true;
        if (stop)
            return false;
    }
    return general_counted_value<Ch, Hybrid, Exact>(s, out);
}

// The most bits a value of the fast path takes: a ones count of 7 with its 0, the longest
// code, and the sign.
constexpr int64_t FAST_VALUE_BITS = 8 + 32 + 1;

// Fills the bit window for a value of the fast path, unless it is the right value of a frame
// and finds enough bits left by the left one's fill; false when the reader's window lacks the
// 8 bytes to take.
template <bool Second>
[[gnu::always_inline]] inline bool fill_for_value(BitWindow &w, const unsigned char *end)
{
    if (Second && w.avail >= FAST_VALUE_BITS)
        return true;
    if (end - w.next < 8)
        return false;
    window_fill(w);
    return true;
}

// The most ones a count code read from a filled window may start with: its bits, twice that,
// then stay within the 56 there.
constexpr int SHORT_COUNT_CODE_ONES = 24;

// A count code of at most SHORT_COUNT_CODE_ONES ones from a filled window, taken whole; false,
// having taken nothing, for a longer one.
inline bool take_short_count_code(BitWindow &w, uint32_t *number)
{
    const int ones = std::countr_one(w.bits);
    if (ones > SHORT_COUNT_CODE_ONES)
        return false;
    const int rest = ones > 1 ? ones - 1 : 0;
    const uint32_t first = 1u << rest;
    const uint32_t low = static_cast<uint32_t>(w.bits >> (ones + 1)) & (first - 1);
    *number = ones == 0 ? 0 : first + low;
    skip(w, ones + 1 + rest);
    return true;
}

// What the fast path did with a value: declined it whole, or declined its ones count after
// zero-run mode had done its part.
enum class Outcome { stored, declined, declined_count, stopped };

// The loop's own state, in locals: the bit window and the holds. The general path works on
// the loop's record instead.
struct FastState {
    BitWindow w;
    Holds holds;
};

// The value from its ones count on, with the bit window filled; a ones count of 8 or more
// declines as declined says.
template <int Ch, bool Hybrid, bool Exact>
[[gnu::always_inline]] inline Outcome fast_counted_value(bs *reader, FastState &f, LoopEntropy &e,
                                                         uint32_t flags, int32_t *out, Outcome declined)
{
    BitWindow &w = f.w;
    const uint32_t taken = ones_taken(w.bits, f.holds);
    if (taken > ONES_BYTE)
        return declined;
    mark_peek(w, taken);
    skip(w, taken);
    if (!finish_value<Ch, Hybrid, Exact, false>(reader, w, e, flags, out, short_ones_count(taken, f.holds)))
        return Outcome::stopped;
    f.holds = holds_after(taken);
    return Outcome::stored;
}

// Zero-run mode on the fast path: a run going on, a short run length, or the value after a
// run, whose ones count follows.
template <int Ch, bool Hybrid, bool Exact>
[[gnu::always_inline]] inline Outcome fast_run_value(bs *reader, FastState &f, LoopEntropy &e, uint32_t flags,
                                                     const unsigned char *end, int32_t *out)
{
    // A run going on takes no bits.
    if (e.zero_run >= 2) {
        --e.zero_run;
        decay_slow_level(e.slow_level[Ch]);
        *out = 0;
        return Outcome::stored;
    }
    if (!fill_for_value<false>(f.w, end))
        return Outcome::declined;
    if (e.zero_run) {
        // The value after a run is decoded from its ones count, no run length read.
        e.zero_run = 0;
    } else {
        uint32_t run;
        if (!take_short_count_code(f.w, &run))
            return Outcome::declined;
        e.zero_run = run;
        if (run) {
            clear_medians(e.median);
            decay_slow_level(e.slow_level[Ch]);
            *out = 0;
            return Outcome::stored;
        }
    }
    return fast_counted_value<Ch, Hybrid, Exact>(reader, f, e, flags, out, Outcome::declined_count);
}

// The common value without a branch on its bits: the reader's window has 8 bytes to take,
// which fill the bit window to at least 56 bits, enough for a short run length, a ones count
// below 8, the longest code or the narrowing, and the sign. Declines any other value: whole,
// having consumed nothing, or from its ones count on. Runs: whether zero-run mode may apply.
template <int Ch, bool Second, bool Hybrid, bool Exact, bool Runs>
[[gnu::always_inline]] inline Outcome fast_value(bs *reader, FastState &f, LoopEntropy &e, uint32_t flags,
                                                 const unsigned char *end, int32_t *out)
{
    if (Runs && first_medians_small(e) && !f.holds.carry)
        return fast_run_value<Ch, Hybrid, Exact>(reader, f, e, flags, end, out);
    if (!fill_for_value<Second>(f.w, end))
        return Outcome::declined;
    return fast_counted_value<Ch, Hybrid, Exact>(reader, f, e, flags, out, Outcome::declined);
}

// One value, by the fast path when it takes it; the general path works on the loop's record,
// so the window and the holds, kept apart from it in registers, go there for the call and
// come back after it.
template <int Ch, bool Second, bool Hybrid, bool Exact, bool Runs>
[[gnu::always_inline]] inline bool next_value(WordsLoop &s, FastState &f, int32_t *out)
{
    const Outcome outcome =
        fast_value<Ch, Second, Hybrid, Exact, Runs>(s.reader, f, s.e, s.flags, s.w.end, out);
    if (outcome == Outcome::stored || outcome == Outcome::stopped)
        return outcome == Outcome::stored;
    s.w = f.w;
    s.holds = f.holds;
    const bool stored = outcome == Outcome::declined ? general_value<Ch, Hybrid, Exact>(&s, out)
                                                     : general_counted_value<Ch, Hybrid, Exact>(&s, out);
    f.w = s.w;
    f.holds = s.holds;
    return stored;
}

// Decodes up to total values; returns how many were stored. The reader and the entropy state
// stay in locals and are written back once. Exact: every magnitude has the exact code, as in
// a lossless block, where the error limits stay 0.
template <bool Stereo, bool Hybrid, bool Exact>
[[gnu::noinline]] uint32_t decode_values(WavpackStream *wps, int32_t *buffer, uint32_t total)
{
    const LoopEntropy e = loop_entropy(wps->entropy);
    FastState f;
    f.w = window_open(wps->wvbits);
    f.holds = holds_of(e);
    WordsLoop s{&wps->wvbits, f.w, e, wps->header.flags, f.holds};
    int32_t *out = buffer;
    int32_t *const end = buffer + total;
    if constexpr (Stereo) {
        for (; out != end; out += 2) {
            // Zero-run mode needs the first medians of both channels below 2; while both are at
            // least 2 and the left value leaves the right's as they are, neither value of the
            // frame can be in it. The two frames are spelled out: through one helper, GCC lays the
            // hybrid loop out about 4% slower.
            if (median_of(s.e.median, 0, 0) >= 2 && median_of(s.e.median, 1, 0) >= 2) {
                if (!next_value<0, false, Hybrid, Exact, false>(s, f, out))
                    break;
                if (!next_value<1, true, Hybrid, Exact, false>(s, f, out + 1)) {
                    ++out;
                    break;
                }
            } else {
                if (!next_value<0, false, Hybrid, Exact, true>(s, f, out))
                    break;
                if (!next_value<1, true, Hybrid, Exact, true>(s, f, out + 1)) {
                    ++out;
                    break;
                }
            }
        }
    } else {
        for (; out != end; ++out)
            if (!next_value<0, false, Hybrid, Exact, true>(s, f, out))
                break;
    }
    window_close(s.reader, f.w);
    store_holds(s.e, f.holds);
    store_loop_entropy(s.e, wps->entropy);
    return static_cast<uint32_t>(out - buffer);
}

// get_words in this build.
int32_t decode_words(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer)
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

} // namespace
