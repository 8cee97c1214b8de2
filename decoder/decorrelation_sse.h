// The fused decorrelation passes in SSE registers: every pass of a block over the frames of one
// call, in tiles of a few frames (see TILE). Each pass runs over a tile with its state in
// registers, then the next pass over the same tile; the tile's frames stay in registers through
// all passes. Each pass is a chain from frame to frame, but pass k of one frame and pass k + 1 of
// the one before are independent, so the processor overlaps the chains of several passes. The
// term lists encoders write have routines of their own that keep every pass's state in registers.
//
// The stereo passes keep left and right in two lanes of one SSE register and take the product
// in 32-bit lanes (pmulld, its low 32 bits) or in 64-bit lanes (pmuldq); either is the defined
// prediction only while |source| x |weight| stays in range. A guard keeps the largest |output|
// of each stretch of frames and, when that went beyond what the largest weight reachable in the
// call allows, redoes the stretch on the next path: 64-bit lanes, then the exact passes of
// decorrelation_shared.h, which also run the mono passes.
//
// Included once per instruction set by the source file that builds that variant (sse41 and
// avx2): everything here has internal linkage.
//
// Checker: DecorrelationVariantTest (tests/engine/decorrelation_test.cpp) runs every variant
// against the plain passes of decorrelation.cpp on random blocks, whole records compared.
#pragma once

#include <smmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "decorrelation_shared.h"
#include "wavpack.h"

namespace {

// Frames of a tile. The vector passes take 2 when the list has more than SHORT_LIST passes: then
// the bound is how many operations of later frames wait for the chains in the scheduler, which
// short tiles keep down. Shorter lists are bound by each pass's chain from tile to tile through
// its state in memory, which longer tiles cross less often. (The exact passes take EXACT_TILE.)
constexpr int TILE = 2;
constexpr int SHORT_LIST_TILE = 4;
constexpr int32_t SHORT_LIST = 4;
static_assert(RING_MIRROR % TILE == 0 && RING_MIRROR % SHORT_LIST_TILE == 0,
              "a whole tile lies in one half of the ring");
// Frames between the guard's checks; also the size of the copy kept for a redo.
constexpr int32_t STRETCH = 128;

// ---------------------------------------------------------------------------------------
// SSE passes over one tile. The state in memory keeps left and right in lanes 0 and 1 and zeros
// in lanes 2 and 3. The tile's frames stay in registers from the first pass to the last, each
// pass taking its residuals from them and leaving its outputs there, so that a pass can start
// on a frame one addition after the pass before it finished that frame. Two layouts in
// registers:
// - Narrow: the same lanes, and the low 32 bits of weight x source (pmulld);
// - Wide: left and right in the low halves of the two 64-bit lanes, and the whole 64-bit
//   product (pmuldq), of which the shift keeps the low 32 bits. The high halves hold whatever
//   the arithmetic leaves there and are never read.
// Each pass folds the magnitudes of its outputs into peak for the guard, two frames per vector.

struct Narrow {
    static __m128i load_frame(const int32_t *frame)
    {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(frame));
    }
    static __m128i load_state(const int32_t *lanes)
    {
        return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
    }
    // Left and right in lanes 0 and 1, as they are stored.
    static __m128i pair(__m128i v) { return v; }
    static __m128i clean_pair(__m128i v) { return v; }
    // The four outputs of two frames, in any order: the guard's view of them.
    static __m128i two_frames(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
    static __m128i rounded_product(__m128i weight, __m128i source, __m128i rounding)
    {
        return _mm_srai_epi32(_mm_add_epi32(_mm_mullo_epi32(weight, source), rounding), 10);
    }
    static __m128i swap_channels(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 0, 1)); }
    // s with its right lane replaced by the left lane of v, or its left lane by the right of v.
    // (Here lanes 2 and 3 of the first take s1 and v1, which the zero weights of those lanes
    // never let out: one operation, where a blend takes two.)
    static __m128i right_from_left(__m128i s, __m128i v) { return _mm_unpacklo_epi32(s, v); }
    static __m128i left_from_right(__m128i s, __m128i v)
    {
        return _mm_blend_epi16(s, _mm_srli_si128(v, 4), 0x03);
    }
};

struct Wide {
    static __m128i load_frame(const int32_t *frame)
    {
        return _mm_cvtepu32_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(frame)));
    }
    static __m128i load_state(const int32_t *lanes)
    {
        return _mm_cvtepu32_epi64(_mm_load_si128(reinterpret_cast<const __m128i *>(lanes)));
    }
    static __m128i pair(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0)); }
    static __m128i clean_pair(__m128i v) { return _mm_move_epi64(pair(v)); }
    static __m128i two_frames(__m128i a, __m128i b)
    {
        return _mm_blend_epi16(a, _mm_slli_epi64(b, 32), 0xCC);
    }
    static __m128i rounded_product(__m128i weight, __m128i source, __m128i rounding)
    {
        return _mm_srli_epi64(_mm_add_epi64(_mm_mul_epi32(weight, source), rounding), 10);
    }
    static __m128i swap_channels(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }
    static __m128i right_from_left(__m128i s, __m128i v)
    {
        return _mm_blend_epi16(s, _mm_slli_si128(v, 8), 0xF0);
    }
    static __m128i left_from_right(__m128i s, __m128i v)
    {
        return _mm_blend_epi16(s, _mm_srli_si128(v, 8), 0x0F);
    }
};

void store_pair(int32_t *frame, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i *>(frame), v);
}

template <class Lanes> void store_state(int32_t *lanes, __m128i v)
{
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), Lanes::clean_pair(v));
}

// The largest |output| of a pass over the tile, folded into peak.
template <class Lanes, int N> void fold_peak(__m128i &peak, const __m128i (&x)[N])
{
    if constexpr (N == 1) {
        peak = _mm_max_epu32(peak, _mm_abs_epi32(Lanes::clean_pair(x[0])));
    } else {
        static_assert(N % 2 == 0, "a tile of one frame or of pairs");
        for (int i = 0; i < N; i += 2)
            peak = _mm_max_epu32(peak, _mm_abs_epi32(Lanes::two_frames(x[i], x[i + 1])));
    }
}

// The weight moves by delta signed by source and by residual (0 when either is 0).
__m128i adapt_lanes(__m128i weight, __m128i delta, __m128i source, __m128i residual)
{
    return _mm_add_epi32(weight, _mm_sign_epi32(_mm_sign_epi32(delta, source), residual));
}

// Terms -1..-3: a move that agrees ends at most at +1024, one that disagrees at least at -1024,
// and the weight stays where it is when source or residual is 0. Agreement mirrors the weight
// into the positive direction, as the plain passes do.
__m128i adapt_lanes_clip(__m128i weight, __m128i delta, __m128i source, __m128i residual)
{
    const __m128i agree = _mm_sign_epi32(_mm_sign_epi32(_mm_set1_epi32(1), source), residual);
    const __m128i moved =
        _mm_min_epi32(_mm_add_epi32(_mm_sign_epi32(weight, agree), delta), _mm_set1_epi32(WEIGHT_LIMIT));
    const __m128i still = _mm_cmpeq_epi32(agree, _mm_setzero_si128());
    return _mm_blendv_epi8(_mm_sign_epi32(moved, agree), weight, still);
}

// The same for weights within ±1024 and a delta not below 0, as every block starts its terms
// -1..-3 with: the unlimited move clamped to ±1024. An agreeing move from within the range
// cannot end below -1024 and a disagreeing one not above +1024, so the clamp limits only the
// side the plain passes limit; no move leaves the range, and a weight that does not move stays.
template <class Lanes>
__m128i adapt_lanes_bounded(const PassLanes &p, __m128i weight, __m128i delta, __m128i source,
                            __m128i residual)
{
    const __m128i moved = adapt_lanes(weight, delta, source, residual);
    return _mm_max_epi32(_mm_min_epi32(moved, Lanes::load_state(p.weight_top)),
                         Lanes::load_state(p.weight_bottom));
}

// 2a - b and (3a - b) >> 1, the latter as a + ((a - b) >> 1), one operation fewer: the two are
// equal while 3a - b does not wrap, which outputs within the guard's bounds (below 2^28) keep.
template <int Term> __m128i extrapolate_lanes(__m128i newer, __m128i older)
{
    const __m128i step = _mm_sub_epi32(newer, older);
    if constexpr (Term == 17)
        return _mm_add_epi32(newer, step);
    else
        return _mm_add_epi32(newer, _mm_srai_epi32(step, 1));
}

// One output of a positive term from its source: the prediction plus the residual, and the
// weight adapts.
template <class Lanes>
__m128i predict_lanes(__m128i &weight, __m128i delta, __m128i source, __m128i residual, __m128i rounding)
{
    const __m128i value = _mm_add_epi32(Lanes::rounded_product(weight, source, rounding), residual);
    weight = adapt_lanes(weight, delta, source, residual);
    return value;
}

// A term 17 or 18 pass in registers.
struct ExtrapolationLanes {
    __m128i weight, delta, newer, older;
};

template <class Lanes> ExtrapolationLanes load_extrapolation(const PassLanes &p)
{
    return {Lanes::load_state(p.weight), Lanes::load_state(p.delta), Lanes::load_state(p.newer),
            Lanes::load_state(p.older)};
}

template <class Lanes> void store_extrapolation(PassLanes &p, const ExtrapolationLanes &e)
{
    store_state<Lanes>(p.weight, e.weight);
    store_state<Lanes>(p.newer, e.newer);
    store_state<Lanes>(p.older, e.older);
}

template <class Lanes, int Term>
[[gnu::always_inline]] inline __m128i extrapolation_step(ExtrapolationLanes &e, __m128i residual,
                                                         __m128i rounding)
{
    const __m128i value = predict_lanes<Lanes>(e.weight, e.delta, extrapolate_lanes<Term>(e.newer, e.older),
                                               residual, rounding);
    e.older = e.newer;
    e.newer = value;
    return value;
}

template <class Lanes, int Term, int N>
[[gnu::always_inline]] inline void sse_extrapolate(PassLanes &p, __m128i (&x)[N], __m128i &peak)
{
    ExtrapolationLanes e = load_extrapolation<Lanes>(p);
    const __m128i rounding = Lanes::load_state(p.rounding);
#pragma GCC unroll 4
    for (int i = 0; i < N; i++)
        x[i] = extrapolation_step<Lanes, Term>(e, x[i], rounding);
    store_extrapolation<Lanes>(p, e);
    fold_peak<Lanes>(peak, x);
}

// A whole tile on the tile grid reads the ring without wrapping (see RING_MIRROR); one in the
// upper half also writes the mirrored slots. Outputs of the tile itself that a later frame of
// it reads (lags below the tile's size) come from the registers.
template <class Lanes, int Lag, bool Upper, int N>
[[gnu::always_inline]] inline void sse_lag(PassLanes &p, __m128i (&x)[N], int32_t position, __m128i &peak)
{
    __m128i weight = Lanes::load_state(p.weight);
    const __m128i delta = Lanes::load_state(p.delta), rounding = Lanes::load_state(p.rounding);
    const int32_t *source = p.ring[RING_MIRROR + position - Lag];
    int32_t *out = p.ring[RING_MIRROR + position];
#pragma GCC unroll 4
    for (int i = 0; i < N; i++) {
        const __m128i s = i >= Lag ? x[i - Lag] : Lanes::load_frame(source + 2 * i);
        x[i] = predict_lanes<Lanes>(weight, delta, s, x[i], rounding);
        const __m128i pair = Lanes::pair(x[i]);
        store_pair(out + 2 * i, pair);
        if constexpr (Upper)
            store_pair(out + 2 * (i - RING), pair);
    }
    store_state<Lanes>(p.weight, weight);
    fold_peak<Lanes>(peak, x);
}

// A lag pass over one frame at the end of a call takes the exact pass, over the frame
// stored and loaded again; its output needs no guard.
template <class Lanes, int Lag, bool Upper, int N>
[[gnu::always_inline]] inline void lag_frames(PassLanes &p, __m128i (&x)[N], int32_t position, __m128i &peak)
{
    if constexpr (N > 1) {
        sse_lag<Lanes, Lag, Upper>(p, x, position, peak);
        return;
    }
    int32_t frames[2 * N];
    for (int i = 0; i < N; i++)
        store_pair(frames + 2 * i, Lanes::pair(x[i]));
    exact_lag<2>(p, frames, N, position);
    for (int i = 0; i < N; i++)
        x[i] = Lanes::load_frame(frames + 2 * i);
}

// Terms -1..-3: the sources come from the other channel. -3: each from the other channel's
// previous output. -1: left from the previous right, then right from the new left, so the left
// lane is worked out first and the whole frame again with the new left as the right source
// (the left lane gives the same value twice); -2 the other way round. (Both products in one
// lane, with no move between lanes on the chain, ran slower: it takes more operations.) The
// constants come from the pass state in memory, as operands.
struct CrossLanes {
    __m128i weight, delta, last;
};

template <class Lanes> CrossLanes load_cross(const PassLanes &p)
{
    return {Lanes::load_state(p.weight), Lanes::load_state(p.delta), Lanes::load_state(p.newer)};
}

template <class Lanes> void store_cross(PassLanes &p, const CrossLanes &c)
{
    store_state<Lanes>(p.weight, c.weight);
    store_state<Lanes>(p.newer, c.last);
}

template <class Lanes, int Term, bool Bounded>
[[gnu::always_inline]] inline __m128i cross_step(CrossLanes &c, __m128i residual, const PassLanes &constants)
{
    __m128i source = Lanes::swap_channels(c.last);
    if constexpr (Term != -3) {
        const __m128i first = _mm_add_epi32(
            Lanes::rounded_product(c.weight, source, Lanes::load_state(constants.rounding)), residual);
        source = Term == -1 ? Lanes::right_from_left(source, first) : Lanes::left_from_right(source, first);
    }
    c.last = _mm_add_epi32(Lanes::rounded_product(c.weight, source, Lanes::load_state(constants.rounding)),
                           residual);
    if constexpr (Bounded)
        c.weight = adapt_lanes_bounded<Lanes>(constants, c.weight, c.delta, source, residual);
    else
        c.weight = adapt_lanes_clip(c.weight, c.delta, source, residual);
    return c.last;
}

template <class Lanes, int Term, bool Bounded, int N>
[[gnu::always_inline]] inline void sse_cross(PassLanes &p, __m128i (&x)[N], __m128i &peak)
{
    CrossLanes c = load_cross<Lanes>(p);
#pragma GCC unroll 4
    for (int i = 0; i < N; i++)
        x[i] = cross_step<Lanes, Term, Bounded>(c, x[i], p);
    store_cross<Lanes>(p, c);
    fold_peak<Lanes>(peak, x);
}

// Every pass over N frames: a whole tile on the tile grid, in the upper half of the ring or not,
// or one frame at the end of a call.
template <class Lanes, int N, bool Upper> void sse_tile(FusedPasses &f, int32_t *frames, __m128i &peak)
{
    const int32_t position = f.position;
    __m128i x[N];
    for (int i = 0; i < N; i++)
        x[i] = Lanes::load_frame(frames + 2 * i);
    __m128i top = peak;
    for (int32_t k = 0; k < f.count; k++) {
        PassLanes &p = f.pass[k];
        switch (p.vector) {
        case VectorPass::extrapolate17:
            sse_extrapolate<Lanes, 17>(p, x, top);
            break;
        case VectorPass::extrapolate18:
            sse_extrapolate<Lanes, 18>(p, x, top);
            break;
        case VectorPass::cross1:
            sse_cross<Lanes, -1, false>(p, x, top);
            break;
        case VectorPass::cross2:
            sse_cross<Lanes, -2, false>(p, x, top);
            break;
        case VectorPass::cross3:
            sse_cross<Lanes, -3, false>(p, x, top);
            break;
        case VectorPass::cross1_bounded:
            sse_cross<Lanes, -1, true>(p, x, top);
            break;
        case VectorPass::cross2_bounded:
            sse_cross<Lanes, -2, true>(p, x, top);
            break;
        case VectorPass::cross3_bounded:
            sse_cross<Lanes, -3, true>(p, x, top);
            break;
        case VectorPass::lag1:
            lag_frames<Lanes, 1, Upper>(p, x, position, top);
            break;
        case VectorPass::lag2:
            lag_frames<Lanes, 2, Upper>(p, x, position, top);
            break;
        case VectorPass::lag3:
            lag_frames<Lanes, 3, Upper>(p, x, position, top);
            break;
        case VectorPass::lag4:
            lag_frames<Lanes, 4, Upper>(p, x, position, top);
            break;
        case VectorPass::lag5:
            lag_frames<Lanes, 5, Upper>(p, x, position, top);
            break;
        case VectorPass::lag6:
            lag_frames<Lanes, 6, Upper>(p, x, position, top);
            break;
        case VectorPass::lag7:
            lag_frames<Lanes, 7, Upper>(p, x, position, top);
            break;
        case VectorPass::lag8:
            lag_frames<Lanes, 8, Upper>(p, x, position, top);
            break;
        }
    }
    for (int i = 0; i < N; i++)
        store_pair(frames + 2 * i, Lanes::pair(x[i]));
    peak = top;
    f.position = (position + N) & RING_MASK;
}

// ---------------------------------------------------------------------------------------
// The guard

// The largest magnitude in peak.
uint32_t peak_of(__m128i peak)
{
    const __m128i half = _mm_max_epu32(peak, _mm_unpackhi_epi64(peak, peak));
    const __m128i one = _mm_max_epu32(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(1, 1, 1, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(one));
}

// The largest |history| the SSE passes start from at the start of a call: the last two outputs,
// the previous frame, or the ring's last 8 slots, which lie together at its end.
uint32_t history_peak(const FusedPasses &f)
{
    __m128i top = _mm_setzero_si128();
    for (int32_t i = 0; i < f.count; i++) {
        const PassLanes &p = f.pass[i];
        top = _mm_max_epu32(top, _mm_abs_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(p.newer))));
        top = _mm_max_epu32(top, _mm_abs_epi32(_mm_load_si128(reinterpret_cast<const __m128i *>(p.older))));
        if (p.kind != PassKind::lag)
            continue;
        const int32_t *last = p.ring[RING_MIRROR + RING - MAX_TERM];
        for (int j = 0; j < MAX_TERM; j += 2)
            top = _mm_max_epu32(
                top, _mm_abs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(last + 2 * j))));
    }
    return peak_of(top);
}

// SSE passes over a stretch of frames; false, with the state and frames left as they came out,
// when an output went beyond bound. Every stretch but a call's last is a whole number of tiles.
template <class Lanes, int Tile>
bool sse_stretch(FusedPasses &f, int32_t *frames, int32_t count, uint32_t bound)
{
    __m128i peak = _mm_setzero_si128();
    int32_t done = 0;
    for (; done + Tile <= count && f.position % Tile == 0; done += Tile) {
        if (f.position < RING_MIRROR)
            sse_tile<Lanes, Tile, false>(f, frames + 2 * done, peak);
        else
            sse_tile<Lanes, Tile, true>(f, frames + 2 * done, peak);
    }
    for (; done < count; done++)
        sse_tile<Lanes, 1, false>(f, frames + 2 * done, peak);
    return peak_of(peak) <= bound;
}

// ---------------------------------------------------------------------------------------
// Routines of whole term lists, for lists encoders write: every pass keeps its state in
// registers for a whole stretch, as far as they go, and the frames go one at a time through all
// passes, so that no jump picks a pass and no tile's state goes through memory. A lag pass keeps
// its outputs of the stretch in a row after the 8 before it, and gives the last 8 back to its
// ring at the end. Terms -1..-3 take these routines only with weights within ±1024 (see
// adapt_lanes_bounded), as blocks start them.

// The outputs of a lag pass: the 8 before the stretch, then the stretch's.
constexpr size_t LAG_OUTPUTS = MAX_TERM + STRETCH;

// The weights apart from the outputs, so that the compiler keeps them in registers.
struct LagLanes {
    __m128i weight, delta;
    int32_t (*outputs)[2];
};

template <class Lanes> LagLanes load_lag(int32_t (*outputs)[2], const PassLanes &p, int32_t position)
{
    for (int j = 0; j < MAX_TERM; j++)
        std::memcpy(outputs[j], ring_slot(p, position - MAX_TERM + j), sizeof(outputs[j]));
    return {Lanes::load_state(p.weight), Lanes::load_state(p.delta), outputs};
}

// count: the frames of the stretch, which ends at position.
template <class Lanes> void store_lag(PassLanes &p, const LagLanes &l, int32_t count, int32_t position)
{
    store_state<Lanes>(p.weight, l.weight);
    for (int j = 0; j < MAX_TERM; j++) {
        const int32_t *slot = l.outputs[count + j];
        put_ring_slot(p, position - MAX_TERM + j, slot[0], slot[1]);
    }
}

template <class Lanes, int Lag>
[[gnu::always_inline]] inline __m128i lag_step(LagLanes &l, int32_t frame, __m128i residual, __m128i rounding)
{
    const __m128i source = Lanes::load_frame(l.outputs[MAX_TERM + frame - Lag]);
    const __m128i value = predict_lanes<Lanes>(l.weight, l.delta, source, residual, rounding);
    store_pair(l.outputs[MAX_TERM + frame], Lanes::pair(value));
    return value;
}

// The guard's fold of two outputs of one frame.
template <class Lanes> __m128i fold_two(__m128i peak, __m128i a, __m128i b)
{
    return _mm_max_epu32(peak, _mm_abs_epi32(Lanes::two_frames(a, b)));
}

// The registers of one pass of a list.
template <int Term>
using ListLanes =
    std::conditional_t<is_lag(Term), LagLanes,
                       std::conditional_t<is_extrapolation(Term), ExtrapolationLanes, CrossLanes>>;

template <class Lanes, int Term>
ListLanes<Term> load_list_pass(const PassLanes &p, int32_t (*outputs)[2], int32_t position)
{
    if constexpr (is_lag(Term))
        return load_lag<Lanes>(outputs, p, position);
    else if constexpr (is_extrapolation(Term))
        return load_extrapolation<Lanes>(p);
    else
        return load_cross<Lanes>(p);
}

template <class Lanes, int Term>
void store_list_pass(PassLanes &p, const ListLanes<Term> &l, int32_t count, int32_t position)
{
    if constexpr (is_lag(Term))
        store_lag<Lanes>(p, l, count, position);
    else if constexpr (is_extrapolation(Term))
        store_extrapolation<Lanes>(p, l);
    else
        store_cross<Lanes>(p, l);
}

template <class Lanes, int Term>
[[gnu::always_inline]] inline __m128i list_step(ListLanes<Term> &l, int32_t frame, __m128i residual,
                                                const PassLanes &constants, __m128i rounding)
{
    if constexpr (is_lag(Term))
        return lag_step<Lanes, Term>(l, frame, residual, rounding);
    else if constexpr (is_extrapolation(Term))
        return extrapolation_step<Lanes, Term>(l, residual, rounding);
    else
        return cross_step<Lanes, Term, true>(l, residual, constants);
}

// Outputs of passes K - 1 and K together into the guard's peak, and the last one alone.
template <class Lanes, size_t K, size_t Count>
void fold_list_output(__m128i &peak, __m128i &pending, __m128i value)
{
    if constexpr (K % 2 == 1)
        peak = fold_two<Lanes>(peak, pending, value);
    else if constexpr (K + 1 == Count)
        peak = fold_two<Lanes>(peak, value, value);
    else
        pending = value;
}

// Lag passes before pass k: the row of pass k's outputs, if it is one.
template <size_t N> constexpr size_t lag_row(const int (&terms)[N], size_t k)
{
    size_t row = 0;
    for (size_t i = 0; i < k; i++)
        row += is_lag(terms[i]);
    return row;
}

template <class Lanes, int... Terms, size_t... K>
bool list_stretch(FusedPasses &f, int32_t *frames, int32_t count, uint32_t bound, std::index_sequence<K...>)
{
    constexpr int terms[] = {Terms...};
    // The rows of the lag passes one after the other; any other pass is given the end.
    int32_t outputs[std::max<size_t>(lag_row(terms, sizeof...(Terms)), 1) * LAG_OUTPUTS][2];
    std::tuple<ListLanes<Terms>...> lanes{
        load_list_pass<Lanes, Terms>(f.pass[K], outputs + lag_row(terms, K) * LAG_OUTPUTS, f.position)...};
    const PassLanes &constants = f.pass[0];
    const __m128i rounding = Lanes::load_state(constants.rounding);
    __m128i peak = _mm_setzero_si128();
    for (int32_t i = 0; i < count; i++) {
        __m128i x = Lanes::load_frame(frames + 2 * i), pending = x;
        ((x = list_step<Lanes, Terms>(std::get<K>(lanes), i, x, constants, rounding),
          fold_list_output<Lanes, K, sizeof...(K)>(peak, pending, x)),
         ...);
        store_pair(frames + 2 * i, Lanes::pair(x));
    }
    f.position = (f.position + count) & RING_MASK;
    (store_list_pass<Lanes, Terms>(f.pass[K], std::get<K>(lanes), count, f.position), ...);
    return peak_of(peak) <= bound;
}

template <class Lanes, int... Terms>
bool list_stretch(FusedPasses &f, int32_t *frames, int32_t count, uint32_t bound)
{
    return list_stretch<Lanes, Terms...>(f, frames, count, bound,
                                         std::make_index_sequence<sizeof...(Terms)>{});
}

using Stretch = bool (*)(FusedPasses &f, int32_t *frames, int32_t count, uint32_t bound);

struct ListRoutine {
    const int *terms;
    int32_t count;
    Stretch narrow, wide;
};

template <int... Terms> constexpr int term_list[] = {Terms...};

template <int... Terms> constexpr ListRoutine list_routine()
{
    return {term_list<Terms...>, sizeof...(Terms), list_stretch<Narrow, Terms...>,
            list_stretch<Wide, Terms...>};
}

// The lists, applied order, that pay: the 5 passes most encoders write, 10 passes another one
// wrote, and 2 passes. Other lists encoders write (-2, 3, 2, 18, 18; 16 passes) ran slower here
// than in tiles: the cross terms' longer chains and, past about 5 passes, the state spilling to
// memory in every frame.
constexpr ListRoutine list_routines[] = {
    list_routine<3, 17, 2, 18, 18>(),
    list_routine<5, 18, 4, 2, 3, -2, 2, 17, 18, 18>(),
    list_routine<18, 17>(),
};

// The routine of the loaded list, or none.
const ListRoutine *find_list_routine(const FusedPasses &f, const DecorrPass *passes)
{
    for (const ListRoutine &routine : list_routines) {
        if (routine.count != f.count)
            continue;
        bool same = true;
        for (int32_t i = 0; i < f.count && same; i++)
            same = passes[i].term == routine.terms[i] && bounded_vector_pass(f.pass[i].vector);
        if (same)
            return &routine;
    }
    return nullptr;
}

template <class Lanes> bool vector_stretch(FusedPasses &f, int32_t *frames, int32_t count, uint32_t bound)
{
    if (f.list)
        return (std::is_same_v<Lanes, Narrow> ? f.list->narrow : f.list->wide)(f, frames, count, bound);
    if (f.count <= SHORT_LIST)
        return sse_stretch<Lanes, SHORT_LIST_TILE>(f, frames, count, bound);
    return sse_stretch<Lanes, TILE>(f, frames, count, bound);
}

// The way a call's frames go: pmulld while the outputs are small enough, then pmuldq, then the
// exact passes. A call starts on the narrow lanes only when its history lies well within their
// bound, as louder streams (24-bit, float) would fail it again and again.
enum class Path { narrow, wide, exact };

struct Guard {
    uint32_t narrow;
    uint32_t wide;
};

Path first_path(const FusedPasses &f, Guard guard)
{
    const uint32_t history = history_peak(f);
    if (history <= guard.narrow / 4)
        return Path::narrow;
    if (history <= guard.wide)
        return Path::wide;
    return Path::exact;
}

// The next path for a stretch that failed: its history was within the failed path's bound,
// which the wide path's bound covers.
Path fallback(Path path, Guard guard)
{
    return path == Path::narrow && guard.wide >= guard.narrow ? Path::wide : Path::exact;
}

bool run_path(Path path, FusedPasses &f, int32_t *frames, int32_t count, Guard guard)
{
    switch (path) {
    case Path::narrow:
        return vector_stretch<Narrow>(f, frames, count, guard.narrow);
    case Path::wide:
        return vector_stretch<Wide>(f, frames, count, guard.wide);
    case Path::exact:
        break;
    }
    exact_frames<2>(f, frames, count);
    return true;
}

// Stretches of up to STRETCH frames, each redone from a copy of its residuals and state on the
// next path when the guard fails.
void stereo_frames(FusedPasses &f, int32_t *frames, int32_t count, Guard guard, Path &path)
{
    FusedPasses saved;
    redo_stretches<2, STRETCH>(
        frames, count, STRETCH,
        [&](int32_t) {
            if (path == Path::exact)
                return false;
            copy_passes(saved, f);
            return true;
        },
        [&](int32_t *stretch, int32_t n, int32_t) { return run_path(path, f, stretch, n, guard); },
        [&](int32_t *, int32_t, int32_t) {
            copy_passes(f, saved);
            path = fallback(path, guard);
            return Redo::again;
        });
}

// ---------------------------------------------------------------------------------------
// What the wavefronts of the AVX2 and AVX-512 builds take from the SSE passes

// The largest |sample| any record keeps, in any slot (so at least the largest |history| the
// passes read).
inline uint32_t records_peak(const DecorrPass *passes, int32_t num_terms)
{
    __m128i top = _mm_setzero_si128();
    for (int32_t i = 0; i < num_terms; i++) {
        for (int j = 0; j < MAX_TERM; j += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(passes[i].samples_A + j));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(passes[i].samples_B + j));
            top = _mm_max_epu32(top, _mm_max_epu32(_mm_abs_epi32(a), _mm_abs_epi32(b)));
        }
    }
    return peak_of(top);
}

// The rest of a call from the passes' state after a stretch that failed the bound, on the SSE
// passes: their fused state from the records (kinds and constants) and the passes (weights and
// history), then back into the records.
inline void finish_on_sse(DecorrPass *records, const WavePass *passes, int32_t num_terms, int32_t *frames,
                          int32_t count, uint64_t weight)
{
    FusedPasses f;
    load_stereo(f, records, num_terms);
    for (int32_t i = 0; i < num_terms; i++)
        fuse_wave_pass(passes[i], f.pass[i]);
    f.list = find_list_routine(f, records);
    const Guard guard{narrow_bound(weight), wide_bound(weight)};
    Path path = Path::narrow;
    stereo_frames(f, frames, count, guard, path);
    store_passes(f, records, 2);
}

// ---------------------------------------------------------------------------------------
// One call

// Every stereo pass over the call's frames, as the plain passes do it: a call of
// STEREO_CONT_MIN frames or more cuts the weights to 16 bits after frame STEREO_CONT_START.
// Returns false, untouched, for a term list with no fused form.
bool fused_stereo(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (count <= 0 || num_terms <= 0)
        return true;
    FusedPasses f;
    if (!load_stereo(f, passes, num_terms))
        return false;
    f.list = find_list_routine(f, passes);
    const uint64_t weight = reachable_weight(passes, num_terms, uint64_t(count));
    const Guard guard{narrow_bound(weight), wide_bound(weight)};
    Path path = first_path(f, guard);
    int32_t first = count < STEREO_CONT_MIN ? count : STEREO_CONT_START;
    for (int32_t done = 0; done < count; first = count - done) {
        stereo_frames(f, buffer + 2 * done, first, guard, path);
        done += first;
        if (done < count)
            cut_weights(f);
    }
    store_passes(f, passes, 2);
    return true;
}

} // namespace
