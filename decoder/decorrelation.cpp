// The decorrelation passes: each undoes one adaptive prediction filter in place.
//
// Sample arithmetic wraps modulo 2^32, so it is done on uint32_t and converted back;
// right shifts of int32_t are arithmetic. Weights and delta live in locals for the whole
// call and are written back once, as their low 16 bits.
//
// Terms 17, 18 and -1..-3 carry the few outputs their sources need in locals. Terms 1..8 read
// their sources from the buffer, the continuation all the way; a full pass reads the record's
// ring for the first frames only, where the sources lie before the buffer.
#include <cstddef>

#include "wavpack.h"

namespace {

constexpr int32_t WEIGHT_LIMIT = 1024;

int32_t wrap(uint32_t v)
{
    return static_cast<int32_t>(v);
}

int32_t add(int32_t a, int32_t b)
{
    return wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The prediction as defined in 32 bits: the plain product for 16-bit sources; wider sources
// are split into halves, whose products wrap on their own.
[[gnu::noinline]] int32_t apply_weight_wrapped(int32_t weight, int32_t source)
{
    const uint32_t w = static_cast<uint32_t>(weight);
    const uint32_t s = static_cast<uint32_t>(source);
    if (source >= -32768 && source <= 32767)
        return wrap(w * s + 512) >> 10;
    const int32_t low = wrap((s & 0xFFFFu) * w) >> 9;
    const uint32_t high = static_cast<uint32_t>(wrap(s & 0xFFFF0000u) >> 9) * w;
    return wrap(static_cast<uint32_t>(low) + high + 1) >> 1;
}

// The prediction weight × source / 1024, rounded. While weight × source + 512 fits in 32
// bits, the plain product and the split form both equal it; only a sum that overflows needs
// the 32-bit forms, which then differ. The compiler's overflow-checked arithmetic makes that
// test two conditional jumps.
inline int32_t apply_weight(int32_t weight, int32_t source)
{
    int32_t product;
    if (__builtin_mul_overflow(weight, source, &product) || __builtin_add_overflow(product, 512, &product))
        [[unlikely]]
        return apply_weight_wrapped(weight, source);
    return product >> 10;
}

// Positive terms: the weight moves by delta toward agreement of source and residual, unbounded.
// The zero test stays a branch, as zeros come in runs; the direction compiles to a selection,
// as signs are as good as random.
inline int32_t update_weight(int32_t weight, int32_t delta, int32_t source, int32_t residual)
{
    if (source == 0 || residual == 0)
        return weight;
    const uint32_t w = static_cast<uint32_t>(weight);
    const uint32_t d = static_cast<uint32_t>(delta);
    return wrap((source ^ residual) < 0 ? w - d : w + d);
}

// Negative terms: the same step, but a move never ends beyond ±1024, even a move by a delta
// of 0. A disagreeing move is mirrored into an agreeing one, so one bound serves both. The
// weight starts as a 16-bit value and every move ends within [-1024, 32767], so int32_t
// cannot overflow here.
inline int32_t update_weight_clip(int32_t weight, int32_t delta, int32_t source, int32_t residual)
{
    if (source == 0 || residual == 0)
        return weight;
    const int32_t mirror = (source ^ residual) >> 31;
    int32_t moved = ((weight ^ mirror) - mirror) + delta;
    moved = moved > WEIGHT_LIMIT ? WEIGHT_LIMIT : moved;
    return (moved ^ mirror) - mirror;
}

// The extrapolations of terms 17 (2a - b) and 18 ((3a - b) >> 1) from the newer value a
// and the older value b; chosen at compile time so each term's loop has no branch on it.
template <int Term> inline int32_t extrapolate(int32_t newer, int32_t older)
{
    const uint32_t a = static_cast<uint32_t>(newer), b = static_cast<uint32_t>(older);
    if constexpr (Term == 17)
        return wrap(2 * a - b);
    else
        return wrap(3 * a - b) >> 1;
}

// One value of a positive term: prediction plus residual, then the weight adapts.
inline int32_t predict(int32_t &weight, int32_t delta, int32_t source, int32_t residual)
{
    const int32_t value = add(apply_weight(weight, source), residual);
    weight = update_weight(weight, delta, source, residual);
    return value;
}

inline int32_t predict_clip(int32_t &weight, int32_t delta, int32_t source, int32_t residual)
{
    const int32_t value = add(apply_weight(weight, source), residual);
    weight = update_weight_clip(weight, delta, source, residual);
    return value;
}

// The working state of one call: delta and the weights, copied out of the record so that
// the buffer cannot alias them.
struct Weights {
    int32_t delta;
    int32_t A;
    int32_t B;
};

// The history that terms 17 and 18 carry from frame to frame: each channel's newest output
// (a0, b0) and the one before (a1, b1).
struct LastTwo {
    int32_t a0, a1, b0, b1;
};

// The history of terms -1..-3: the outputs of the previous frame.
struct LastFrame {
    int32_t left, right;
};

// The loops reconstruct the values from bptr up to end. Channels is 2 for stereo frames, 1
// for mono samples; the left channel of a stereo frame is the one a mono sample takes.

// Two frames per round, counted down, save loop overhead; here they also let the newest and
// the older output swap roles instead of being moved.
template <int Channels, int Term>
void extrapolation_loop(int32_t *bptr, const int32_t *end, Weights &weights, LastTwo &last)
{
    const int32_t delta = weights.delta;
    int32_t wA = weights.A, wB = weights.B;
    int32_t a0 = last.a0, a1 = last.a1, b0 = last.b0, b1 = last.b1;
    for (ptrdiff_t pairs = (end - bptr) / (2 * Channels); pairs > 0; pairs--, bptr += 2 * Channels) {
        a1 = bptr[0] = predict(wA, delta, extrapolate<Term>(a0, a1), bptr[0]);
        if constexpr (Channels == 2)
            b1 = bptr[1] = predict(wB, delta, extrapolate<Term>(b0, b1), bptr[1]);
        a0 = bptr[Channels] = predict(wA, delta, extrapolate<Term>(a1, a0), bptr[Channels]);
        if constexpr (Channels == 2)
            b0 = bptr[3] = predict(wB, delta, extrapolate<Term>(b1, b0), bptr[3]);
    }
    if (bptr < end) {
        const int32_t a = predict(wA, delta, extrapolate<Term>(a0, a1), bptr[0]);
        a1 = a0;
        a0 = bptr[0] = a;
        if constexpr (Channels == 2) {
            const int32_t b = predict(wB, delta, extrapolate<Term>(b0, b1), bptr[1]);
            b1 = b0;
            b0 = bptr[1] = b;
        }
    }
    weights.A = wA;
    weights.B = wB;
    last = {a0, a1, b0, b1};
}

// Terms 1..8: the source is the same channel's value `back` values before (0: the residual
// itself). Two frames per round, as above. The look-back is a run-time value on purpose: with
// a constant one the compiler carries the last outputs in registers, which costs more than
// loading them.
template <int Channels> void lag_loop(int32_t *bptr, const int32_t *end, ptrdiff_t back, Weights &weights)
{
    const int32_t delta = weights.delta;
    int32_t wA = weights.A, wB = weights.B;
    for (ptrdiff_t pairs = (end - bptr) / (2 * Channels); pairs > 0; pairs--, bptr += 2 * Channels) {
        bptr[0] = predict(wA, delta, bptr[-back], bptr[0]);
        if constexpr (Channels == 2)
            bptr[1] = predict(wB, delta, bptr[1 - back], bptr[1]);
        bptr[Channels] = predict(wA, delta, bptr[Channels - back], bptr[Channels]);
        if constexpr (Channels == 2)
            bptr[3] = predict(wB, delta, bptr[3 - back], bptr[3]);
    }
    if (bptr < end) {
        bptr[0] = predict(wA, delta, bptr[-back], bptr[0]);
        if constexpr (Channels == 2)
            bptr[1] = predict(wB, delta, bptr[1 - back], bptr[1]);
    }
    weights.A = wA;
    weights.B = wB;
}

// Terms -1..-3, stereo only: sources from the other channel. -1: left from the previous
// right, then right from the new left; -2: right from the previous left, then left from the
// new right; -3: each from the other channel's previous value.
template <int Term> void cross_loop(int32_t *bptr, const int32_t *end, Weights &weights, LastFrame &last)
{
    const int32_t delta = weights.delta;
    int32_t wA = weights.A, wB = weights.B;
    int32_t left = last.left, right = last.right;
    for (; bptr < end; bptr += 2) {
        if constexpr (Term == -1) {
            left = predict_clip(wA, delta, right, bptr[0]);
            right = predict_clip(wB, delta, left, bptr[1]);
        } else if constexpr (Term == -2) {
            right = predict_clip(wB, delta, left, bptr[1]);
            left = predict_clip(wA, delta, right, bptr[0]);
        } else {
            const int32_t new_left = predict_clip(wA, delta, right, bptr[0]);
            right = predict_clip(wB, delta, left, bptr[1]);
            left = new_left;
        }
        bptr[0] = left;
        bptr[1] = right;
    }
    weights.A = wA;
    weights.B = wB;
    last = {left, right};
}

template <int Channels>
void extrapolation_pass(int term, int32_t *bptr, const int32_t *end, Weights &weights, LastTwo &last)
{
    if (term == 17)
        extrapolation_loop<Channels, 17>(bptr, end, weights, last);
    else
        extrapolation_loop<Channels, 18>(bptr, end, weights, last);
}

void cross_pass(int term, int32_t *bptr, const int32_t *end, Weights &weights, LastFrame &last)
{
    if (term == -1)
        cross_loop<-1>(bptr, end, weights, last);
    else if (term == -2)
        cross_loop<-2>(bptr, end, weights, last);
    else
        cross_loop<-3>(bptr, end, weights, last);
}

bool is_extrapolation(int term)
{
    return term == 17 || term == 18;
}

bool is_cross(int term)
{
    return term >= -3 && term <= -1;
}

void store_last_two(DecorrPass *dpp, const LastTwo &last)
{
    dpp->samples_A[0] = last.a0;
    dpp->samples_A[1] = last.a1;
    dpp->samples_B[0] = last.b0;
    dpp->samples_B[1] = last.b1;
}

// Each term keeps the history its own sources need: -1 the right output, -2 the left one,
// -3 both.
void store_last_frame(DecorrPass *dpp, const LastFrame &last)
{
    if (dpp->term != -2)
        dpp->samples_A[0] = last.right;
    if (dpp->term != -1)
        dpp->samples_B[0] = last.left;
}

// The ring of terms 1..8 after a call whose last 8 frames end at end: slot (i + term) & 7
// holds frame i - 8 counted from end.
template <int Channels> void store_ring(DecorrPass *dpp, const int32_t *end)
{
    for (int i = 0; i < MAX_TERM; i++) {
        dpp->samples_A[(i + dpp->term) & 7] = end[Channels * (i - MAX_TERM)];
        if constexpr (Channels == 2)
            dpp->samples_B[(i + dpp->term) & 7] = end[2 * (i - MAX_TERM) + 1];
    }
}

// The same after a call of fewer than 8 frames: the oldest of the last 8 frames still come
// from the ring as it was, where frame i - 8 (counted from the end) sat count slots further.
template <int Channels> void store_ring_short(DecorrPass *dpp, const int32_t *buffer, int32_t count)
{
    int32_t old_A[MAX_TERM], old_B[MAX_TERM];
    for (int j = 0; j < MAX_TERM; j++) {
        old_A[j] = dpp->samples_A[j];
        old_B[j] = dpp->samples_B[j];
    }
    for (int i = 0; i < MAX_TERM; i++) {
        const int32_t frame = count - MAX_TERM + i;
        const int slot = (i + dpp->term) & 7;
        const int old_slot = (slot + count) & 7;
        dpp->samples_A[slot] = frame >= 0 ? buffer[Channels * frame] : old_A[old_slot];
        if constexpr (Channels == 2)
            dpp->samples_B[slot] = frame >= 0 ? buffer[2 * frame + 1] : old_B[old_slot];
    }
}

void store_weights(DecorrPass *dpp, const Weights &weights)
{
    dpp->weight_A = static_cast<int16_t>(weights.A);
    dpp->weight_B = static_cast<int16_t>(weights.B);
}

// The ring path: the term's k = term & 7 (any term other than 17, 18 and the stereo -1..-3)
// reads the value k frames back, or 8 when k is 0. Frames before the buffer are the ring's
// slots in order, so the first frames read the record and the rest read the buffer.
template <int Channels> void ring_pass(DecorrPass *dpp, int32_t *buffer, int32_t count, Weights &weights)
{
    const int k = dpp->term & 7;
    const int32_t lag = k ? k : MAX_TERM;
    const int32_t head = count < lag ? count : lag;
    const int32_t delta = weights.delta;
    for (int32_t f = 0; f < head; f++) {
        int32_t *const frame = buffer + Channels * f;
        frame[0] = predict(weights.A, delta, dpp->samples_A[f], frame[0]);
        if constexpr (Channels == 2)
            frame[1] = predict(weights.B, delta, dpp->samples_B[f], frame[1]);
    }
    int32_t *const end = buffer + Channels * static_cast<ptrdiff_t>(count);
    lag_loop<Channels>(buffer + Channels * head, end, Channels * lag, weights);
    if (count >= MAX_TERM)
        store_ring<Channels>(dpp, end);
    else
        store_ring_short<Channels>(dpp, buffer, count);
}

template <int Channels> void full_pass(DecorrPass *dpp, int32_t *buffer, int32_t count)
{
    if (count <= 0)
        return;
    const int term = dpp->term;
    int32_t *const end = buffer + Channels * static_cast<ptrdiff_t>(count);
    Weights weights{dpp->delta, dpp->weight_A, dpp->weight_B};

    if (is_extrapolation(term)) {
        LastTwo last{dpp->samples_A[0], dpp->samples_A[1], dpp->samples_B[0], dpp->samples_B[1]};
        extrapolation_pass<Channels>(term, buffer, end, weights, last);
        store_last_two(dpp, last);
    } else if (Channels == 2 && is_cross(term)) {
        LastFrame last{dpp->samples_B[0], dpp->samples_A[0]};
        cross_pass(term, buffer, end, weights, last);
        store_last_frame(dpp, last);
    } else {
        ring_pass<Channels>(dpp, buffer, count, weights);
    }
    store_weights(dpp, weights);
}

} // namespace

void decorr_pass_stereo(DecorrPass *dpp, int32_t *buffer, int32_t count)
{
    full_pass<2>(dpp, buffer, count);
}

// The 8 frames before buffer hold this pass's output, so the sources are read straight from
// the buffer and the history is reloaded from its last frames at the end. Terms other than
// 17, 18 and -1..-3 are 0..8: the source is x(f - term).
void decorr_pass_stereo_cont(DecorrPass *dpp, int32_t *buffer, int32_t count)
{
    const int term = dpp->term;
    int32_t *const end = buffer + 2 * static_cast<ptrdiff_t>(count);
    Weights weights{dpp->delta, dpp->weight_A, dpp->weight_B};

    if (is_extrapolation(term)) {
        LastTwo last{buffer[-2], buffer[-4], buffer[-1], buffer[-3]};
        extrapolation_pass<2>(term, buffer, end, weights, last);
        store_last_two(dpp, last);
    } else if (is_cross(term)) {
        LastFrame last{buffer[-2], buffer[-1]};
        cross_pass(term, buffer, end, weights, last);
        store_last_frame(dpp, last);
    } else {
        lag_loop<2>(buffer, end, 2 * term, weights);
        store_ring<2>(dpp, end);
    }
    store_weights(dpp, weights);
}

// A negative term of a mono block takes the ring path, acting as term 8 + term.
void decorr_pass_mono(DecorrPass *dpp, int32_t *buffer, int32_t count)
{
    full_pass<1>(dpp, buffer, count);
}
