// Fused decorrelation: every pass of a block over the frames of one call, in tiles of a few
// frames (see TILE). Each pass runs over a tile with its state in registers, then the next pass
// over the same tile; the tile's frames stay in registers through all passes. Each pass is a
// chain from frame to frame, but pass k of one frame and pass k + 1 of the one before are
// independent, so the processor overlaps the chains of several passes. The term lists encoders
// write have routines of their own that keep every pass's state in registers.
//
// The stereo passes keep left and right in two lanes of one SSE register and take the product
// in 32-bit lanes (pmulld, its low 32 bits) or in 64-bit lanes (pmuldq); either is the defined
// prediction only while |source| x |weight| stays in range. A guard keeps the largest |output|
// of each stretch of frames and, when that went beyond what the largest weight reachable in the
// call allows, redoes the stretch on the next path: 64-bit lanes, then the scalar passes. Mono
// passes run scalar, fused the same way: in the left lane alone they ran slower than the plain
// passes, scalar and fused they run faster.
//
// Included once per instruction set by the source file that builds that variant: everything
// here has internal linkage.
//
// Checker: DecorrelationVariantTest (tests/engine/decorrelation_test.cpp) runs every variant
// against the plain passes of decorrelation.cpp on random blocks, whole records compared.
#pragma once

#include <smmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "decorrelation_math.h"
#include "wavpack.h"

namespace {

// Frames of a tile. The scalar passes (mono, and stereo the guard sent there) take 4. The vector
// passes take 2 when the list has more than SHORT_LIST passes: then the bound is how many
// operations of later frames wait for the chains in the scheduler, which short tiles keep down.
// Shorter lists are bound by each pass's chain from tile to tile through its state in memory,
// which longer tiles cross less often.
constexpr int SCALAR_TILE = 4;
constexpr int TILE = 2;
constexpr int SHORT_LIST_TILE = 4;
constexpr int32_t SHORT_LIST = 4;
// Frames between the guard's checks; also the size of the copy kept for a redo.
constexpr int32_t STRETCH = 128;
// A lag pass's ring of outputs by frame position: the 8 frames before a tile and the tile. Slot s
// is kept at index s + RING_MIRROR, and slots 8..15 also at s - 8, so that a whole tile, which
// starts at a multiple of its size, reads its look-back at 8 + position + i - lag without wrapping.
constexpr int RING = 16;
constexpr int RING_MASK = RING - 1;
constexpr int RING_MIRROR = 8;
static_assert(RING_MIRROR % TILE == 0 && RING_MIRROR % SHORT_LIST_TILE == 0 && RING_MIRROR % SCALAR_TILE == 0,
              "a whole tile lies in one half of the ring");

// Calls of this many stereo frames or more run each pass over the first 8 frames and then
// continue from the buffer; the weights are cut to 16 bits in between.
constexpr int32_t STEREO_CONT_MIN = 16;
constexpr int32_t STEREO_CONT_START = 8;

enum class PassKind : int32_t { extrapolate17, extrapolate18, lag, cross1, cross2, cross3 };

// The routine of the SSE passes for one pass: its kind, with the lag as part of it, so that a
// tile picks it in one jump.
enum class VectorPass : int32_t {
    extrapolate17,
    extrapolate18,
    cross1,
    cross2,
    cross3,
    cross1_bounded,
    cross2_bounded,
    cross3_bounded,
    lag1,
    lag2,
    lag3,
    lag4,
    lag5,
    lag6,
    lag7,
    lag8
};

// The working state of one pass, lanes 0 and 1 for left and right (mono: lane 0).
struct alignas(16) PassLanes {
    int32_t weight[4];
    int32_t delta[4];
    int32_t newer[4]; // terms 17, 18: the newest output; -1..-3: the previous frame
    int32_t older[4]; // terms 17, 18: the output before it
    // Constants of the vector passes in the same lanes, read as operands from here: built in
    // registers, they were built again in every pass of every tile.
    int32_t rounding[4];                 // 512
    int32_t weight_top[4];               // terms -1..-3: +1024
    int32_t weight_bottom[4];            // terms -1..-3: -1024
    int32_t ring[RING + RING_MIRROR][2]; // terms 1..8: outputs by frame position modulo RING
    int32_t lag;
    PassKind kind;
    VectorPass vector; // stereo passes only
};

struct ListRoutine;

// The state of every pass and the frame position of the next frame, modulo RING.
struct FusedPasses {
    PassLanes pass[MAX_NTERMS];
    int32_t count;
    int32_t position;
    const ListRoutine *list; // stereo: the routine of the whole list, if it has one
};

// ---------------------------------------------------------------------------------------
// Records in and out

const int32_t *ring_slot(const PassLanes &p, int32_t position)
{
    return p.ring[(position & RING_MASK) + RING_MIRROR];
}

void put_ring_slot(PassLanes &p, int32_t position, int32_t left, int32_t right)
{
    const int32_t slot = position & RING_MASK;
    p.ring[slot + RING_MIRROR][0] = left;
    p.ring[slot + RING_MIRROR][1] = right;
    if (slot >= RING_MIRROR) {
        p.ring[slot - RING_MIRROR][0] = left;
        p.ring[slot - RING_MIRROR][1] = right;
    }
}

// Ring slot (i + term) & 7 of a record holds the i-th oldest of the last 8 outputs; the fused
// ring holds it at position - 8 + i.
void load_ring(PassLanes &p, const DecorrPass &dpp, int32_t position, int channels)
{
    for (int i = 0; i < MAX_TERM; i++)
        put_ring_slot(p, position - MAX_TERM + i, dpp.samples_A[(i + dpp.term) & 7],
                      channels == 2 ? dpp.samples_B[(i + dpp.term) & 7] : 0);
}

void store_ring(const PassLanes &p, DecorrPass &dpp, int32_t position, int channels)
{
    for (int i = 0; i < MAX_TERM; i++) {
        const int32_t *slot = ring_slot(p, position - MAX_TERM + i);
        dpp.samples_A[(i + dpp.term) & 7] = slot[0];
        if (channels == 2)
            dpp.samples_B[(i + dpp.term) & 7] = slot[1];
    }
}

// Everything but the ring, which a lag pass fills before it reads it.
void start_pass(PassLanes &p, int32_t weight_A, int32_t weight_B, int32_t delta)
{
    for (int lane = 0; lane < 4; lane++)
        p.newer[lane] = p.older[lane] = 0;
    p.weight[0] = weight_A;
    p.weight[1] = weight_B;
    p.delta[0] = delta;
    p.delta[1] = delta;
    p.weight[2] = p.weight[3] = p.delta[2] = p.delta[3] = 0;
    p.lag = 0;
    p.kind = PassKind::lag;
}

// The constants the vector passes read from the pass state, in lanes 0 and 1.
void set_vector_constants(PassLanes &p)
{
    for (int lane = 0; lane < 4; lane++) {
        const bool used = lane < 2;
        p.rounding[lane] = used ? 512 : 0;
        p.weight_top[lane] = used ? WEIGHT_LIMIT : 0;
        p.weight_bottom[lane] = used ? -WEIGHT_LIMIT : 0;
    }
}

// Terms -1..-3 whose weights and delta allow it take the shorter weight step, for the whole
// call: their weights never leave ±1024 (see adapt_lanes_bounded).
VectorPass vector_pass(const PassLanes &p)
{
    const bool bounded =
        p.delta[0] >= 0 && std::abs(p.weight[0]) <= WEIGHT_LIMIT && std::abs(p.weight[1]) <= WEIGHT_LIMIT;
    switch (p.kind) {
    case PassKind::extrapolate17:
        return VectorPass::extrapolate17;
    case PassKind::extrapolate18:
        return VectorPass::extrapolate18;
    case PassKind::cross1:
        return bounded ? VectorPass::cross1_bounded : VectorPass::cross1;
    case PassKind::cross2:
        return bounded ? VectorPass::cross2_bounded : VectorPass::cross2;
    case PassKind::cross3:
        return bounded ? VectorPass::cross3_bounded : VectorPass::cross3;
    case PassKind::lag:
        break;
    }
    return static_cast<VectorPass>(static_cast<int32_t>(VectorPass::lag1) + p.lag - 1);
}

// The fused state of the stereo passes; false when a term has no fused form (0 only, from a
// cleared record: its continuation reads the residual itself).
bool load_stereo(FusedPasses &f, const DecorrPass *passes, int32_t num_terms)
{
    f.count = num_terms;
    f.position = 0;
    for (int32_t i = 0; i < num_terms; i++) {
        const DecorrPass &dpp = passes[i];
        PassLanes &p = f.pass[i];
        start_pass(p, dpp.weight_A, dpp.weight_B, dpp.delta);
        set_vector_constants(p);
        if (dpp.term == 17 || dpp.term == 18) {
            p.kind = dpp.term == 17 ? PassKind::extrapolate17 : PassKind::extrapolate18;
            p.newer[0] = dpp.samples_A[0];
            p.newer[1] = dpp.samples_B[0];
            p.older[0] = dpp.samples_A[1];
            p.older[1] = dpp.samples_B[1];
        } else if (dpp.term >= 1 && dpp.term <= MAX_TERM) {
            p.lag = dpp.term;
            load_ring(p, dpp, 0, 2);
        } else if (dpp.term >= -3 && dpp.term <= -1) {
            p.kind = dpp.term == -1 ? PassKind::cross1 : dpp.term == -2 ? PassKind::cross2 : PassKind::cross3;
            p.newer[0] = dpp.samples_B[0];
            p.newer[1] = dpp.samples_A[0];
        } else {
            return false;
        }
        p.vector = vector_pass(p);
    }
    return true;
}

// Mono: terms other than 17 and 18 read the output term & 7 samples back (8 for 0).
void load_mono(FusedPasses &f, const DecorrPass *passes, int32_t num_terms)
{
    f.count = num_terms;
    f.position = 0;
    for (int32_t i = 0; i < num_terms; i++) {
        const DecorrPass &dpp = passes[i];
        PassLanes &p = f.pass[i];
        start_pass(p, dpp.weight_A, 0, dpp.delta);
        if (dpp.term == 17 || dpp.term == 18) {
            p.kind = dpp.term == 17 ? PassKind::extrapolate17 : PassKind::extrapolate18;
            p.newer[0] = dpp.samples_A[0];
            p.older[0] = dpp.samples_A[1];
        } else {
            const int k = dpp.term & 7;
            p.lag = k ? k : MAX_TERM;
            load_ring(p, dpp, 0, 1);
        }
    }
}

void store_passes(const FusedPasses &f, DecorrPass *passes, int channels)
{
    for (int32_t i = 0; i < f.count; i++) {
        const PassLanes &p = f.pass[i];
        DecorrPass &dpp = passes[i];
        dpp.weight_A = static_cast<int16_t>(p.weight[0]);
        if (channels == 2)
            dpp.weight_B = static_cast<int16_t>(p.weight[1]);
        switch (p.kind) {
        case PassKind::extrapolate17:
        case PassKind::extrapolate18:
            dpp.samples_A[0] = p.newer[0];
            dpp.samples_A[1] = p.older[0];
            if (channels == 2) {
                dpp.samples_B[0] = p.newer[1];
                dpp.samples_B[1] = p.older[1];
            }
            break;
        case PassKind::lag:
            store_ring(p, dpp, f.position, channels);
            break;
        case PassKind::cross1:
            dpp.samples_A[0] = p.newer[1];
            break;
        case PassKind::cross2:
            dpp.samples_B[0] = p.newer[0];
            break;
        case PassKind::cross3:
            dpp.samples_A[0] = p.newer[1];
            dpp.samples_B[0] = p.newer[0];
            break;
        }
    }
}

// The working weights as the record keeps them between two calls: their low 16 bits.
void cut_weights(FusedPasses &f)
{
    for (int32_t i = 0; i < f.count; i++)
        for (int32_t &w : f.pass[i].weight)
            w = static_cast<int16_t>(w);
}

// ---------------------------------------------------------------------------------------
// Scalar passes over one tile: the plain passes' own loops and arithmetic, exact for every
// value, so they need no guard. Channels 2: stereo frames; 1: mono samples.

template <int Channels, int Term> void scalar_extrapolate(PassLanes &p, int32_t *frames, int n)
{
    Weights weights{p.delta[0], p.weight[0], p.weight[1]};
    LastTwo last{p.newer[0], p.older[0], p.newer[1], p.older[1]};
    extrapolation_loop<Channels, Term>(frames, frames + Channels * n, weights, last);
    p.weight[0] = weights.A;
    p.weight[1] = weights.B;
    p.newer[0] = last.a0;
    p.older[0] = last.a1;
    p.newer[1] = last.b0;
    p.older[1] = last.b1;
}

template <int Channels> void scalar_lag(PassLanes &p, int32_t *frames, int n, int32_t position)
{
    const int32_t delta = p.delta[0];
    int32_t wA = p.weight[0], wB = p.weight[1];
    for (int i = 0; i < n; i++) {
        const int32_t *source = ring_slot(p, position + i - p.lag);
        int32_t *frame = frames + Channels * i;
        frame[0] = predict(wA, delta, source[0], frame[0]);
        if constexpr (Channels == 2)
            frame[1] = predict(wB, delta, source[1], frame[1]);
        put_ring_slot(p, position + i, frame[0], Channels == 2 ? frame[Channels - 1] : 0);
    }
    p.weight[0] = wA;
    p.weight[1] = wB;
}

// The same over a whole tile, which reads the ring without wrapping (see RING_MIRROR); one in
// the upper half also writes the mirrored slots.
template <int Channels, bool Upper> void scalar_lag_tile(PassLanes &p, int32_t *frames, int32_t position)
{
    const int32_t delta = p.delta[0];
    int32_t wA = p.weight[0], wB = p.weight[1];
    const int32_t *source = p.ring[RING_MIRROR + position - p.lag];
    int32_t *out = p.ring[RING_MIRROR + position];
    for (int i = 0; i < SCALAR_TILE; i++) {
        int32_t *frame = frames + Channels * i;
        out[2 * i] = frame[0] = predict(wA, delta, source[2 * i], frame[0]);
        if constexpr (Channels == 2)
            out[2 * i + 1] = frame[1] = predict(wB, delta, source[2 * i + 1], frame[1]);
        else
            out[2 * i + 1] = 0;
        if constexpr (Upper) {
            out[2 * (i - RING)] = out[2 * i];
            out[2 * (i - RING) + 1] = out[2 * i + 1];
        }
    }
    p.weight[0] = wA;
    p.weight[1] = wB;
}

template <int Term> void scalar_cross(PassLanes &p, int32_t *frames, int n)
{
    Weights weights{p.delta[0], p.weight[0], p.weight[1]};
    LastFrame last{p.newer[0], p.newer[1]};
    cross_loop<Term>(frames, frames + 2 * n, weights, last);
    p.weight[0] = weights.A;
    p.weight[1] = weights.B;
    p.newer[0] = last.left;
    p.newer[1] = last.right;
}

template <int Channels> void scalar_tile(FusedPasses &f, int32_t *frames, int n)
{
    for (int32_t k = 0; k < f.count; k++) {
        PassLanes &p = f.pass[k];
        switch (p.kind) {
        case PassKind::extrapolate17:
            scalar_extrapolate<Channels, 17>(p, frames, n);
            break;
        case PassKind::extrapolate18:
            scalar_extrapolate<Channels, 18>(p, frames, n);
            break;
        case PassKind::lag:
            if (n < SCALAR_TILE || f.position % SCALAR_TILE != 0)
                scalar_lag<Channels>(p, frames, n, f.position);
            else if (f.position < RING_MIRROR)
                scalar_lag_tile<Channels, false>(p, frames, f.position);
            else
                scalar_lag_tile<Channels, true>(p, frames, f.position);
            break;
        case PassKind::cross1:
            scalar_cross<-1>(p, frames, n);
            break;
        case PassKind::cross2:
            scalar_cross<-2>(p, frames, n);
            break;
        case PassKind::cross3:
            scalar_cross<-3>(p, frames, n);
            break;
        }
    }
    f.position = (f.position + n) & RING_MASK;
}

template <int Channels> void scalar_frames(FusedPasses &f, int32_t *frames, int32_t count)
{
    for (int32_t done = 0; done < count; done += SCALAR_TILE) {
        const int n = count - done < SCALAR_TILE ? static_cast<int>(count - done) : SCALAR_TILE;
        scalar_tile<Channels>(f, frames + Channels * done, n);
    }
}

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

// A lag pass over one frame at the end of a call takes the exact scalar pass, over the frame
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
    scalar_lag<2>(p, frames, N, position);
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

// Outputs up to these magnitudes keep every source of the SSE passes exact for weights up to
// `weight`. A source is at most 3 outputs (term 17); outputs below 2^28 keep the
// extrapolations themselves from wrapping.
// Narrow: a 16-bit source takes the plain product, which is what pmulld gives; any other is
// exact when |source| x |weight| + 512 fits in 31 bits, where both defined forms equal the
// true product.
// Wide: with |weight| below 2^15 the plain product never wraps, and the split one does not
// while |source| x |weight| stays below 2^39, so both equal the true product that pmuldq gives.
// 0: no output is safe.
constexpr uint64_t EXTRAPOLATION_ROOM = uint64_t{1} << 28;

uint32_t narrow_bound(uint64_t weight)
{
    constexpr uint64_t product_room = (uint64_t{1} << 31) - 513;
    const uint64_t by_weight = weight ? product_room / weight : product_room;
    const uint64_t output = std::max<uint64_t>(by_weight, 32767) / 3;
    return static_cast<uint32_t>(std::min(output, EXTRAPOLATION_ROOM));
}

uint32_t wide_bound(uint64_t weight)
{
    if (weight > 32767)
        return 0;
    constexpr uint64_t product_room = uint64_t{1} << 39;
    const uint64_t output = (weight ? product_room / weight : product_room) / 3;
    return static_cast<uint32_t>(std::min(output, EXTRAPOLATION_ROOM));
}

// The largest |weight| any SSE pass can reach within count frames: each frame moves a weight
// by at most |delta|, and a clipped move never ends farther out than that.
uint64_t reachable_weight(const FusedPasses &f, int32_t count)
{
    uint64_t top = 0;
    for (int32_t i = 0; i < f.count; i++) {
        const PassLanes &p = f.pass[i];
        const uint64_t moves = uint64_t(std::abs(int64_t{p.delta[0]})) * uint64_t(count);
        for (int lane = 0; lane < 2; lane++)
            top = std::max(top, uint64_t(std::abs(int64_t{p.weight[lane]})) + moves);
    }
    return top;
}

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

void copy_passes(FusedPasses &to, const FusedPasses &from)
{
    std::memcpy(to.pass, from.pass, sizeof(PassLanes) * size_t(from.count));
    to.count = from.count;
    to.position = from.position;
    to.list = from.list;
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

template <int Term> constexpr bool is_lag_term = Term >= 1 && Term <= MAX_TERM;

// The registers of one pass of a list.
template <int Term>
using ListLanes = std::conditional_t<is_lag_term<Term>, LagLanes,
                                     std::conditional_t<(Term > MAX_TERM), ExtrapolationLanes, CrossLanes>>;

template <class Lanes, int Term>
ListLanes<Term> load_list_pass(const PassLanes &p, int32_t (*outputs)[2], int32_t position)
{
    if constexpr (is_lag_term<Term>)
        return load_lag<Lanes>(outputs, p, position);
    else if constexpr (Term > MAX_TERM)
        return load_extrapolation<Lanes>(p);
    else
        return load_cross<Lanes>(p);
}

template <class Lanes, int Term>
void store_list_pass(PassLanes &p, const ListLanes<Term> &l, int32_t count, int32_t position)
{
    if constexpr (is_lag_term<Term>)
        store_lag<Lanes>(p, l, count, position);
    else if constexpr (Term > MAX_TERM)
        store_extrapolation<Lanes>(p, l);
    else
        store_cross<Lanes>(p, l);
}

template <class Lanes, int Term>
[[gnu::always_inline]] inline __m128i list_step(ListLanes<Term> &l, int32_t frame, __m128i residual,
                                                const PassLanes &constants, __m128i rounding)
{
    if constexpr (is_lag_term<Term>)
        return lag_step<Lanes, Term>(l, frame, residual, rounding);
    else if constexpr (Term > MAX_TERM)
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
        row += terms[i] >= 1 && terms[i] <= MAX_TERM;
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

bool bounded_cross(VectorPass pass)
{
    return pass != VectorPass::cross1 && pass != VectorPass::cross2 && pass != VectorPass::cross3;
}

// The routine of the loaded list, or none.
const ListRoutine *find_list_routine(const FusedPasses &f, const DecorrPass *passes)
{
    for (const ListRoutine &routine : list_routines) {
        if (routine.count != f.count)
            continue;
        bool same = true;
        for (int32_t i = 0; i < f.count && same; i++)
            same = passes[i].term == routine.terms[i] && bounded_cross(f.pass[i].vector);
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
// scalar passes. A call starts on the narrow lanes only when its history lies well within their
// bound, as louder streams (24-bit, float) would fail it again and again.
enum class Path { narrow, wide, scalar };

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
    return Path::scalar;
}

// The next path for a stretch that failed: its history was within the failed path's bound,
// which the wide path's bound covers.
Path fallback(Path path, Guard guard)
{
    return path == Path::narrow && guard.wide >= guard.narrow ? Path::wide : Path::scalar;
}

bool run_path(Path path, FusedPasses &f, int32_t *frames, int32_t count, Guard guard)
{
    switch (path) {
    case Path::narrow:
        return vector_stretch<Narrow>(f, frames, count, guard.narrow);
    case Path::wide:
        return vector_stretch<Wide>(f, frames, count, guard.wide);
    case Path::scalar:
        break;
    }
    scalar_frames<2>(f, frames, count);
    return true;
}

// Stretches of up to STRETCH frames, each redone from a copy of its residuals and state on the
// next path when the guard fails.
void stereo_frames(FusedPasses &f, int32_t *frames, int32_t count, Guard guard, Path &path)
{
    FusedPasses saved;
    int32_t residuals[2 * STRETCH];
    for (int32_t done = 0; done < count; done += STRETCH) {
        const int32_t n = std::min(count - done, STRETCH);
        int32_t *stretch = frames + 2 * done;
        const size_t bytes = sizeof(int32_t) * 2 * size_t(n);
        if (path != Path::scalar) {
            copy_passes(saved, f);
            std::memcpy(residuals, stretch, bytes);
        }
        while (!run_path(path, f, stretch, n, guard)) {
            copy_passes(f, saved);
            std::memcpy(stretch, residuals, bytes);
            path = fallback(path, guard);
        }
    }
}

// ---------------------------------------------------------------------------------------
// One call

// Every stereo pass over the call's frames, as the plain passes do it: a call of 16 frames or
// more cuts the weights to 16 bits after the 8th frame. Returns false, untouched, for a term
// list with no fused form.
bool fused_stereo(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (count <= 0 || num_terms <= 0)
        return true;
    FusedPasses f;
    if (!load_stereo(f, passes, num_terms))
        return false;
    f.list = find_list_routine(f, passes);
    const uint64_t weight = reachable_weight(f, count);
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

void fused_mono(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (count <= 0 || num_terms <= 0)
        return;
    FusedPasses f;
    load_mono(f, passes, num_terms);
    scalar_frames<1>(f, buffer, count);
    store_passes(f, passes, 1);
}

} // namespace
