// The arithmetic of the decorrelation passes, one value at a time, shared by the plain passes
// (the scalar variant) and the exact passes of decorrelation_shared.h, so that both run the very
// same code. Internal to the engine; every includer gets its own copy (the fused passes are
// compiled for several instruction sets, and a shared inline copy could be taken from the wrong
// one).
#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace
