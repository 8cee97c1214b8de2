// What every form of the decorrelation passes shares, apart from any instruction set: the rules of
// a call (the cut of the weights at frame 8, the bound on the weights a call can reach), the kinds
// of pass by term, the pass states of the fused passes and of the wavefronts with their loading
// from and storing into the records, the exact passes over tiles (the plain passes' arithmetic on
// the fused state: the mono passes of the sse41 and avx2 variants, and where a guard fails), the
// bounds of the guards, and the loop that redoes a stretch of frames a guard failed. The files of
// each instruction set (decorrelation_sse.h, decorrelation_wavefront_avx512.h,
// decorrelation_wavefront_mono_avx512.h) hold only their own operations.
//
// A pass rule lives in the plain passes (decorrelation_math.h, decorrelation.cpp; the exact
// passes here run the same functions) and in each vector form of it, and nowhere else:
// - the prediction, weight x source / 1024 rounded: apply_weight; Narrow and Wide
//   rounded_product (SSE); rounded_products and full_step (stereo wavefront); wave_value (mono
//   wavefront);
// - the weight step of positive terms: update_weight; adapt_lanes (SSE); adapted_weights<false>
//   (stereo wavefront); wave_value (mono wavefront);
// - the clipped weight step of terms -1..-3: update_weight_clip; adapt_lanes_clip and
//   adapt_lanes_bounded (SSE); adapted_weights<true> (stereo wavefront);
// - the extrapolations of terms 17 and 18: extrapolate; extrapolate_lanes (SSE); history_sources
//   and full_step (stereo wavefront); wave_source (mono wavefront);
// - the sources of terms -1..-3: cross_loop; cross_step (SSE); history_sources, edge_step and
//   full_step (stereo wavefront);
// - the sources of terms 1..8: ring_pass and lag_loop, here exact_lag and exact_lag_tile; sse_lag
//   and lag_step (SSE); lag_sources (stereo wavefront); wave_source (mono wavefront);
// - the cut of the weights to 16 bits after frame STEREO_CONT_START and at the end of a call:
//   decorr_stereo_passes_scalar and store_weights; here cut_weights, store_passes and
//   store_wave_pass; cut_weights of the stereo wavefront;
// - the bound on the weights a call reaches: reachable_weight, here alone.
// A new term adds its kind here (is_*, PassKind, stereo_pass_kind, VectorPass), its record
// layout to the loads and stores here, its loops to the plain passes and its step to each vector
// form.
//
// Included by the plain passes, the parameter readers, the block unpacking and the file of each
// instruction set, which all get their own copy: everything here has internal linkage (a shared
// inline copy could be taken from a build for another instruction set).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decorrelation_math.h"
#include "wavpack.h"

namespace {

// ---------------------------------------------------------------------------------------
// The rules of a call

// Calls of this many stereo frames or more run each pass over the first 8 frames and then
// continue from the buffer. The continuation reads its sources from the buffer itself, up to 8
// frames back (the longest term), so a full pass first puts 8 frames of its output there; from
// 16 frames on, the continuation, which keeps no ring, covers at least as many frames as that
// full pass. The two ways agree while the weights stay within 16 bits: the split stores them,
// cut to 16 bits, after the 8th frame. Every variant cuts the weights there.
constexpr int32_t STEREO_CONT_MIN = 16;
constexpr int32_t STEREO_CONT_START = 8;

// The largest |weight| any pass can reach within frames frames from its record's: each frame
// moves a weight by at most |delta|, and a clipped move never ends farther out than that.
inline uint64_t reachable_weight(const DecorrPass *passes, int32_t num_terms, uint64_t frames)
{
    uint64_t top = 0;
    for (int32_t i = 0; i < num_terms; i++) {
        const DecorrPass &p = passes[i];
        const int32_t weight = std::max(std::abs(int32_t{p.weight_A}), std::abs(int32_t{p.weight_B}));
        top = std::max(top, uint64_t(weight) + uint64_t(std::abs(int32_t{p.delta})) * frames);
    }
    return top;
}

// ---------------------------------------------------------------------------------------
// The kinds of pass

constexpr bool is_extrapolation(int term)
{
    return term == 17 || term == 18;
}

constexpr bool is_cross(int term)
{
    return term >= -3 && term <= -1;
}

constexpr bool is_lag(int term)
{
    return term >= 1 && term <= MAX_TERM;
}

enum class PassKind : int32_t { extrapolate17, extrapolate18, lag, cross1, cross2, cross3 };

inline bool extrapolates(PassKind kind)
{
    return kind == PassKind::extrapolate17 || kind == PassKind::extrapolate18;
}

inline bool crosses(PassKind kind)
{
    return kind == PassKind::cross1 || kind == PassKind::cross2 || kind == PassKind::cross3;
}

inline PassKind extrapolation_kind(int term)
{
    return term == 17 ? PassKind::extrapolate17 : PassKind::extrapolate18;
}

// Terms -1 and -2: the second channel's source is the first one's output of the same frame.
inline bool crosses_within_frame(PassKind kind)
{
    return kind == PassKind::cross1 || kind == PassKind::cross2;
}

// The kind of a stereo pass's term; false for a term with no fused form (0 only, from a cleared
// record: its continuation reads the residual itself).
inline bool stereo_pass_kind(int term, PassKind &kind)
{
    if (is_extrapolation(term))
        kind = extrapolation_kind(term);
    else if (is_lag(term))
        kind = PassKind::lag;
    else if (is_cross(term))
        kind = term == -1 ? PassKind::cross1 : term == -2 ? PassKind::cross2 : PassKind::cross3;
    else
        return false;
    return true;
}

// The look-back of a pass that reads a ring, any term but 17, 18 and the stereo -1..-3: term & 7
// frames, 8 for 0 (a mono block's terms -1..-3 act as terms 7..5).
inline int32_t ring_lag(int term)
{
    const int k = term & 7;
    return k ? k : MAX_TERM;
}

// Terms -1..-3 with these weights and delta never leave ±1024 (see adapt_lanes_bounded), as
// blocks start them: the vector passes take a shorter weight step for them, for the whole call.
inline bool bounded_cross(int32_t weight_A, int32_t weight_B, int32_t delta)
{
    return delta >= 0 && std::abs(weight_A) <= WEIGHT_LIMIT && std::abs(weight_B) <= WEIGHT_LIMIT;
}

// ---------------------------------------------------------------------------------------
// The fused state

// Frames of a tile of the exact passes.
constexpr int EXACT_TILE = 4;
// A lag pass's ring of outputs by frame position: the 8 frames before a tile and the tile. Slot s
// is kept at index s + RING_MIRROR, and slots 8..15 also at s - 8, so that a whole tile, which
// starts at a multiple of its size, reads its look-back at 8 + position + i - lag without wrapping.
constexpr int RING = 16;
constexpr int RING_MASK = RING - 1;
constexpr int RING_MIRROR = 8;
static_assert(RING_MIRROR % EXACT_TILE == 0, "a whole tile lies in one half of the ring");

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
    const ListRoutine *list; // stereo SSE passes: the routine of the whole list, if it has one
};

inline const int32_t *ring_slot(const PassLanes &p, int32_t position)
{
    return p.ring[(position & RING_MASK) + RING_MIRROR];
}

inline void put_ring_slot(PassLanes &p, int32_t position, int32_t left, int32_t right)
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
inline void load_ring(PassLanes &p, const DecorrPass &dpp, int32_t position, int channels)
{
    for (int i = 0; i < MAX_TERM; i++)
        put_ring_slot(p, position - MAX_TERM + i, dpp.samples_A[(i + dpp.term) & 7],
                      channels == 2 ? dpp.samples_B[(i + dpp.term) & 7] : 0);
}

inline void store_ring(const PassLanes &p, DecorrPass &dpp, int32_t position, int channels)
{
    for (int i = 0; i < MAX_TERM; i++) {
        const int32_t *slot = ring_slot(p, position - MAX_TERM + i);
        dpp.samples_A[(i + dpp.term) & 7] = slot[0];
        if (channels == 2)
            dpp.samples_B[(i + dpp.term) & 7] = slot[1];
    }
}

// Everything but the ring, which a lag pass fills before it reads it.
inline void start_pass(PassLanes &p, int32_t weight_A, int32_t weight_B, int32_t delta)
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
inline void set_vector_constants(PassLanes &p)
{
    for (int lane = 0; lane < 4; lane++) {
        const bool used = lane < 2;
        p.rounding[lane] = used ? 512 : 0;
        p.weight_top[lane] = used ? WEIGHT_LIMIT : 0;
        p.weight_bottom[lane] = used ? -WEIGHT_LIMIT : 0;
    }
}

inline VectorPass vector_pass(const PassLanes &p)
{
    const bool bounded = bounded_cross(p.weight[0], p.weight[1], p.delta[0]);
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

inline bool bounded_vector_pass(VectorPass pass)
{
    return pass != VectorPass::cross1 && pass != VectorPass::cross2 && pass != VectorPass::cross3;
}

// The fused state of the stereo passes; false when a term has no fused form (see
// stereo_pass_kind).
inline bool load_stereo(FusedPasses &f, const DecorrPass *passes, int32_t num_terms)
{
    f.count = num_terms;
    f.position = 0;
    for (int32_t i = 0; i < num_terms; i++) {
        const DecorrPass &dpp = passes[i];
        PassLanes &p = f.pass[i];
        start_pass(p, dpp.weight_A, dpp.weight_B, dpp.delta);
        set_vector_constants(p);
        if (!stereo_pass_kind(dpp.term, p.kind))
            return false;
        if (extrapolates(p.kind)) {
            p.newer[0] = dpp.samples_A[0];
            p.newer[1] = dpp.samples_B[0];
            p.older[0] = dpp.samples_A[1];
            p.older[1] = dpp.samples_B[1];
        } else if (p.kind == PassKind::lag) {
            p.lag = dpp.term;
            load_ring(p, dpp, 0, 2);
        } else {
            p.newer[0] = dpp.samples_B[0];
            p.newer[1] = dpp.samples_A[0];
        }
        p.vector = vector_pass(p);
    }
    return true;
}

inline void load_mono(FusedPasses &f, const DecorrPass *passes, int32_t num_terms)
{
    f.count = num_terms;
    f.position = 0;
    for (int32_t i = 0; i < num_terms; i++) {
        const DecorrPass &dpp = passes[i];
        PassLanes &p = f.pass[i];
        start_pass(p, dpp.weight_A, 0, dpp.delta);
        if (is_extrapolation(dpp.term)) {
            p.kind = extrapolation_kind(dpp.term);
            p.newer[0] = dpp.samples_A[0];
            p.older[0] = dpp.samples_A[1];
        } else {
            p.lag = ring_lag(dpp.term);
            load_ring(p, dpp, 0, 1);
        }
    }
}

// Out of line: it runs once a call, and inlined into the exact mono passes it takes registers
// from their loop (0.5 % more instructions).
[[gnu::noinline]] inline void store_passes(const FusedPasses &f, DecorrPass *passes, int channels)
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
inline void cut_weights(FusedPasses &f)
{
    for (int32_t i = 0; i < f.count; i++)
        for (int32_t &w : f.pass[i].weight)
            w = static_cast<int16_t>(w);
}

inline void copy_passes(FusedPasses &to, const FusedPasses &from)
{
    std::memcpy(to.pass, from.pass, sizeof(PassLanes) * size_t(from.count));
    to.count = from.count;
    to.position = from.position;
    to.list = from.list;
}

// ---------------------------------------------------------------------------------------
// The exact passes over one tile: the plain passes' own loops and arithmetic on the fused state,
// exact for every value, so they need no guard. Channels 2: stereo frames; 1: mono samples.

template <int Channels, int Term> void exact_extrapolate(PassLanes &p, int32_t *frames, int n)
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

template <int Channels> void exact_lag(PassLanes &p, int32_t *frames, int n, int32_t position)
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
template <int Channels, bool Upper> void exact_lag_tile(PassLanes &p, int32_t *frames, int32_t position)
{
    const int32_t delta = p.delta[0];
    int32_t wA = p.weight[0], wB = p.weight[1];
    const int32_t *source = p.ring[RING_MIRROR + position - p.lag];
    int32_t *out = p.ring[RING_MIRROR + position];
    for (int i = 0; i < EXACT_TILE; i++) {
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

template <int Term> void exact_cross(PassLanes &p, int32_t *frames, int n)
{
    Weights weights{p.delta[0], p.weight[0], p.weight[1]};
    LastFrame last{p.newer[0], p.newer[1]};
    cross_loop<Term>(frames, frames + 2 * n, weights, last);
    p.weight[0] = weights.A;
    p.weight[1] = weights.B;
    p.newer[0] = last.left;
    p.newer[1] = last.right;
}

template <int Channels> void exact_tile(FusedPasses &f, int32_t *frames, int n)
{
    for (int32_t k = 0; k < f.count; k++) {
        PassLanes &p = f.pass[k];
        switch (p.kind) {
        case PassKind::extrapolate17:
            exact_extrapolate<Channels, 17>(p, frames, n);
            break;
        case PassKind::extrapolate18:
            exact_extrapolate<Channels, 18>(p, frames, n);
            break;
        case PassKind::lag:
            if (n < EXACT_TILE || f.position % EXACT_TILE != 0)
                exact_lag<Channels>(p, frames, n, f.position);
            else if (f.position < RING_MIRROR)
                exact_lag_tile<Channels, false>(p, frames, f.position);
            else
                exact_lag_tile<Channels, true>(p, frames, f.position);
            break;
        case PassKind::cross1:
            exact_cross<-1>(p, frames, n);
            break;
        case PassKind::cross2:
            exact_cross<-2>(p, frames, n);
            break;
        case PassKind::cross3:
            exact_cross<-3>(p, frames, n);
            break;
        }
    }
    f.position = (f.position + n) & RING_MASK;
}

template <int Channels> void exact_frames(FusedPasses &f, int32_t *frames, int32_t count)
{
    for (int32_t done = 0; done < count; done += EXACT_TILE) {
        const int n = count - done < EXACT_TILE ? static_cast<int>(count - done) : EXACT_TILE;
        exact_tile<Channels>(f, frames + Channels * done, n);
    }
}

// Every mono pass over the call's samples, fused in the exact passes' tiles: in one lane of the
// SSE registers they ran slower than the plain passes, exact and fused they run faster.
inline void fused_mono(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (count <= 0 || num_terms <= 0)
        return;
    FusedPasses f;
    load_mono(f, passes, num_terms);
    exact_frames<1>(f, buffer, count);
    store_passes(f, passes, 1);
}

// ---------------------------------------------------------------------------------------
// The state of the stereo wavefronts

// A pass as a wavefront takes it from a call's records and gives it back: its kind, the working
// weights (32 bits within a call), delta, and its outputs of the 8 frames before the next one,
// oldest first, whichever of them its term reads.
struct WavePass {
    PassKind kind;
    int32_t lag;
    int32_t weight[2];
    int32_t delta;
    int32_t history[MAX_TERM][2];
};

// A record as a wavefront pass; false for a term the wavefront has no form for (see
// stereo_pass_kind), or terms -1..-3 with weights the clamp cannot keep (see bounded_cross). The
// history as the record keeps it: terms 17 and 18 their last two outputs, 1..8 their ring (slot
// (i + term) & 7 the i-th oldest), -1..-3 the previous frame (left in samples_B, right in A).
inline bool wave_pass(const DecorrPass &d, WavePass &p)
{
    p = WavePass{};
    p.weight[0] = d.weight_A;
    p.weight[1] = d.weight_B;
    p.delta = d.delta;
    if (!stereo_pass_kind(d.term, p.kind))
        return false;
    if (extrapolates(p.kind)) {
        p.history[MAX_TERM - 1][0] = d.samples_A[0];
        p.history[MAX_TERM - 1][1] = d.samples_B[0];
        p.history[MAX_TERM - 2][0] = d.samples_A[1];
        p.history[MAX_TERM - 2][1] = d.samples_B[1];
        return true;
    }
    if (p.kind == PassKind::lag) {
        p.lag = d.term;
        for (int i = 0; i < MAX_TERM; i++) {
            p.history[i][0] = d.samples_A[(i + d.term) & 7];
            p.history[i][1] = d.samples_B[(i + d.term) & 7];
        }
        return true;
    }
    p.history[MAX_TERM - 1][0] = d.samples_B[0];
    p.history[MAX_TERM - 1][1] = d.samples_A[0];
    return bounded_cross(p.weight[0], p.weight[1], p.delta);
}

// The pass back into its record, as the plain passes leave it: the weights' low 16 bits and the
// history slots its term keeps.
inline void store_wave_pass(const WavePass &p, DecorrPass &d)
{
    d.weight_A = static_cast<int16_t>(p.weight[0]);
    d.weight_B = static_cast<int16_t>(p.weight[1]);
    const int32_t(&last)[2] = p.history[MAX_TERM - 1];
    switch (p.kind) {
    case PassKind::extrapolate17:
    case PassKind::extrapolate18:
        d.samples_A[0] = last[0];
        d.samples_B[0] = last[1];
        d.samples_A[1] = p.history[MAX_TERM - 2][0];
        d.samples_B[1] = p.history[MAX_TERM - 2][1];
        break;
    case PassKind::lag:
        for (int i = 0; i < MAX_TERM; i++) {
            d.samples_A[(i + d.term) & 7] = p.history[i][0];
            d.samples_B[(i + d.term) & 7] = p.history[i][1];
        }
        break;
    case PassKind::cross1:
        d.samples_A[0] = last[1];
        break;
    case PassKind::cross2:
        d.samples_B[0] = last[0];
        break;
    case PassKind::cross3:
        d.samples_A[0] = last[1];
        d.samples_B[0] = last[0];
        break;
    }
}

// The pass into the fused state, whose ring ends at position 0.
inline void fuse_wave_pass(const WavePass &w, PassLanes &p)
{
    p.weight[0] = w.weight[0];
    p.weight[1] = w.weight[1];
    const bool extrapolation = extrapolates(p.kind);
    for (int c = 0; c < 2; c++) {
        p.newer[c] = p.kind == PassKind::lag ? 0 : w.history[MAX_TERM - 1][c];
        p.older[c] = extrapolation ? w.history[MAX_TERM - 2][c] : 0;
    }
    if (p.kind == PassKind::lag)
        for (int i = 0; i < MAX_TERM; i++)
            put_ring_slot(p, i - MAX_TERM, w.history[i][0], w.history[i][1]);
}

// The first of a pass's 8 history frames that its term reads.
inline int first_history(const WavePass &p)
{
    if (p.kind == PassKind::lag)
        return 0;
    return extrapolates(p.kind) ? MAX_TERM - 2 : MAX_TERM - 1;
}

// ---------------------------------------------------------------------------------------
// The bounds of the guards

// Outputs up to these magnitudes keep every source of the SSE passes exact for weights up to
// `weight`. A source is at most 3 outputs (term 17); outputs below 2^28 keep the
// extrapolations themselves from wrapping.
// Narrow: a 16-bit source takes the plain product, which is what the low 32 bits of a product
// give; any other is exact when |source| x |weight| + 512 fits in 31 bits, where both defined
// forms equal the true product.
// Wide: with |weight| below 2^15 the plain product never wraps, and the split one does not
// while |source| x |weight| stays below 2^39, so both equal the true product that a 64-bit
// product gives.
// 0: no output is safe.
constexpr uint64_t EXTRAPOLATION_ROOM = uint64_t{1} << 28;

inline uint32_t narrow_bound(uint64_t weight)
{
    constexpr uint64_t product_room = (uint64_t{1} << 31) - 513;
    const uint64_t by_weight = weight ? product_room / weight : product_room;
    const uint64_t output = std::max<uint64_t>(by_weight, 32767) / 3;
    return static_cast<uint32_t>(std::min(output, EXTRAPOLATION_ROOM));
}

inline uint32_t wide_bound(uint64_t weight)
{
    if (weight > 32767)
        return 0;
    constexpr uint64_t product_room = uint64_t{1} << 39;
    const uint64_t output = (weight ? product_room / weight : product_room) / 3;
    return static_cast<uint32_t>(std::min(output, EXTRAPOLATION_ROOM));
}

// The largest |output| and |residual| that keep every sum of the stereo wavefront's full steps
// within 31 bits for weights up to `weight`: |weight × source| + 512 + 1024 × |residual - previous
// output|, with sources of up to 3 outputs; and the SSE lanes' room for the extrapolations.
inline uint32_t wave_bound(uint64_t weight)
{
    constexpr uint64_t room = (uint64_t{1} << 31) - 513;
    return static_cast<uint32_t>(std::min(room / (3 * weight + 2048), EXTRAPOLATION_ROOM));
}

// ---------------------------------------------------------------------------------------
// The stereo wavefronts' registers

// One register of a stereo wavefront of Lanes lanes as it is set up: lanes 2q and 2q + 1 hold left
// and right of its pass q. Which lanes take their source which way (bit l: lane l), and each
// lane's weight and constants, to be loaded into the vectors of an instruction set.
template <int Lanes> struct WaveLaneSetup {
    uint32_t extrapolate = 0; // terms 17 and 18: newest + (newest - older) >> halve
    uint32_t near = 0;        // those and term 1: newest + the extrapolation's step (0 for term 1)
    uint32_t cross = 0;       // the other channel's previous output
    uint32_t second = 0;      // terms -1 and -2: the other channel's output of the same frame
    uint32_t lag[MAX_TERM + 1] = {};
    uint32_t used = 0;
    alignas(64) int32_t weight[Lanes] = {};
    alignas(64) int32_t delta[Lanes] = {};
    alignas(64) int32_t top[Lanes] = {}; // the clamp of terms -1..-3, none for the others
    alignas(64) int32_t bottom[Lanes] = {};
    alignas(64) int32_t halve[Lanes] = {}; // 1 for term 18
};

// Pass p as pass q of a register.
template <int Lanes> void add_wave_pass(WaveLaneSetup<Lanes> &s, int q, const WavePass &p)
{
    const uint32_t both = 3u << (2 * q), left = 1u << (2 * q), right = 2u << (2 * q);
    s.used |= both;
    for (int c = 0; c < 2; c++) {
        s.weight[2 * q + c] = p.weight[c];
        s.delta[2 * q + c] = p.delta;
    }
    const bool cross = crosses(p.kind);
    s.top[2 * q] = s.top[2 * q + 1] = cross ? WEIGHT_LIMIT : INT32_MAX;
    s.bottom[2 * q] = s.bottom[2 * q + 1] = cross ? -WEIGHT_LIMIT : INT32_MIN;
    switch (p.kind) {
    case PassKind::extrapolate18:
        s.halve[2 * q] = s.halve[2 * q + 1] = 1;
        [[fallthrough]];
    case PassKind::extrapolate17:
        s.extrapolate |= both;
        s.near |= both;
        break;
    case PassKind::lag:
        if (p.lag == 1)
            s.near |= both;
        else
            s.lag[p.lag] |= both;
        break;
    case PassKind::cross1:
        s.cross |= left;
        s.second |= right;
        break;
    case PassKind::cross2:
        s.cross |= right;
        s.second |= left;
        break;
    case PassKind::cross3:
        s.cross |= both;
        break;
    }
}

// A pass's outputs of frames -8..-1 that it reads, at the rows of the steps they belong to: frame
// j of pass i at step j + skew × i, row MAX_TERM + j + skew × i; the lane pair is q.
template <int Lanes>
void put_wave_history(int32_t (*start)[Lanes], const WavePass &p, int i, int q, int32_t skew)
{
    int32_t(*frame)[Lanes] = start + skew * i + MAX_TERM; // frame j at frame[j]
    for (int m = first_history(p); m < MAX_TERM; m++)
        for (int c = 0; c < 2; c++)
            frame[m - MAX_TERM][2 * q + c] = p.history[m][c];
}

// Pass i, pass q of its register, after a stretch of count frames: its weights from the register's
// lanes, and its outputs of the last 8 frames from the register's outputs by step (History of them,
// a power of two), frame j given at step j + skew × i.
template <int Lanes, int History>
void take_wave_pass(WavePass &p, int i, int q, const int32_t (&weight)[Lanes],
                    const int32_t (&outputs)[History][Lanes], int32_t count, int32_t skew)
{
    for (int c = 0; c < 2; c++) {
        p.weight[c] = weight[2 * q + c];
        for (int m = 0; m < MAX_TERM; m++)
            p.history[m][c] = outputs[(count - MAX_TERM + m + skew * i) & (History - 1)][2 * q + c];
    }
}

// ---------------------------------------------------------------------------------------
// The mono wavefronts' ring

// The output vectors of a mono wavefront by step, modulo MONO_WAVE_RING, lane p holding pass p:
// at the edges of a run, each pass's history before it (at the steps where its outputs would have
// been) and its outputs there. A pass's last MAX_TERM outputs end at most MAX_NTERMS - 1 steps
// after the first pass's, so the end of a run needs MAX_TERM + MAX_NTERMS - 1.
constexpr int MONO_WAVE_RING = 32;
constexpr int MONO_WAVE_RING_MASK = MONO_WAVE_RING - 1;
static_assert(MONO_WAVE_RING >= MAX_TERM + MAX_NTERMS - 1, "a run's last outputs fit in the ring");

struct MonoWaveRing {
    alignas(64) int32_t step[MONO_WAVE_RING][MAX_NTERMS];
};

inline uint32_t magnitude(int32_t v)
{
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// Pass p's output m samples before the run (1..MAX_TERM), as the fused state keeps it.
inline int32_t mono_history(const PassLanes &pass, int32_t position, int m)
{
    if (pass.kind == PassKind::lag)
        return ring_slot(pass, position - m)[0];
    return m == 1 ? pass.newer[0] : m == 2 ? pass.older[0] : 0;
}

// The ring before a run: at step v (negative before the first), lane p holds pass p's output
// p - v samples before the run where that is 1..MAX_TERM, else 0. Returns the largest |history|.
inline uint32_t fill_mono_ring(MonoWaveRing &ring, const FusedPasses &f)
{
    std::memset(&ring, 0, sizeof(ring));
    uint32_t top = 0;
    for (int32_t p = 0; p < f.count; p++) {
        const PassLanes &pass = f.pass[p];
        const int reach = pass.kind == PassKind::lag ? MAX_TERM : 2;
        for (int m = 1; m <= reach; m++) {
            const int32_t value = mono_history(pass, f.position, m);
            ring.step[(p - m) & MONO_WAVE_RING_MASK][p] = value;
            top = std::max(top, magnitude(value));
        }
    }
    return top;
}

// The fused state after a run of count samples: the working weights by lane, and each pass's last
// outputs from the ring (pass p's output of sample i at step i + p).
inline void store_mono_run(FusedPasses &f, const MonoWaveRing &ring, const int32_t (&weight)[MAX_NTERMS],
                           int32_t count)
{
    const int32_t position = (f.position + count) & RING_MASK;
    for (int32_t p = 0; p < f.count; p++) {
        PassLanes &pass = f.pass[p];
        pass.weight[0] = weight[p];
        const auto output = [&](int32_t sample) { return ring.step[(sample + p) & MONO_WAVE_RING_MASK][p]; };
        if (pass.kind == PassKind::lag) {
            for (int i = 0; i < MAX_TERM; i++)
                put_ring_slot(pass, position - MAX_TERM + i, output(count - MAX_TERM + i), 0);
        } else {
            pass.newer[0] = output(count - 1);
            pass.older[0] = output(count - 2);
        }
    }
    f.position = position;
}

// ---------------------------------------------------------------------------------------
// Stretch and redo

// What a redo did with a stretch that failed its guard: try it again (the state is set for
// another way), it is done, or the loop stops there.
enum class Redo { again, done, stop };

// The frames of a call in stretches of length (at most Length; the last one what is left). Before
// each, guarded(done) says whether attempt may fail it, and then a copy of its residuals is kept;
// attempt(stretch, n, done) does it, or returns false with the state and frames as they came out.
// A failed stretch gets its residuals back and goes to redo(stretch, n, done). Returns the frames
// before the stretch at which redo stopped, or count.
template <int Channels, int32_t Length, class Guarded, class Attempt, class RedoStretch>
[[gnu::always_inline]] inline int32_t redo_stretches(int32_t *frames, int32_t count, int32_t length,
                                                     Guarded &&guarded, Attempt &&attempt, RedoStretch &&redo)
{
    int32_t residuals[Channels * Length];
    for (int32_t done = 0; done < count; done += length) {
        const int32_t n = std::min(count - done, length);
        int32_t *const stretch = frames + Channels * done;
        const size_t bytes = sizeof(int32_t) * Channels * size_t(n);
        if (guarded(done))
            std::memcpy(residuals, stretch, bytes);
        while (!attempt(stretch, n, done)) {
            std::memcpy(stretch, residuals, bytes);
            const Redo next = redo(stretch, n, done);
            if (next == Redo::stop)
                return done;
            if (next == Redo::done)
                break;
        }
    }
    return count;
}

// The passes of a mono call on a wavefront, in runs of equal length up to Length: each on it, by
// attempt(ring, run, n, history) with the ring filled from the fused state, when its history lies
// well within the bound of its starting weights; else, or when attempt fails it, on the exact
// passes.
template <int32_t Length, class Attempt>
void mono_wave_runs(FusedPasses &f, int32_t *buffer, int32_t count, Attempt &&attempt)
{
    const int32_t runs = (count - 1) / Length + 1;
    const int32_t length = (count - 1) / runs + 1;
    MonoWaveRing ring;
    uint32_t history = 0;
    bool on_wave = false;
    redo_stretches<1, Length>(
        buffer, count, length,
        [&](int32_t) {
            history = fill_mono_ring(ring, f);
            uint32_t start_weight = 0;
            for (int32_t p = 0; p < f.count; p++)
                start_weight = std::max(start_weight, magnitude(f.pass[p].weight[0]));
            on_wave = history <= narrow_bound(start_weight) / 4;
            return on_wave;
        },
        [&](int32_t *run, int32_t n, int32_t) {
            if (!on_wave) {
                exact_frames<1>(f, run, n);
                return true;
            }
            return attempt(ring, run, n, history);
        },
        [&](int32_t *run, int32_t n, int32_t) {
            exact_frames<1>(f, run, n);
            return Redo::done;
        });
}

} // namespace
