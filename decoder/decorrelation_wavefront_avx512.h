// The stereo passes as a wavefront in AVX-512 registers: different passes in different lanes.
// Lanes 2q and 2q + 1 of a 16-lane register hold left and right of pass q of a group of up to 8
// passes; a list of more than 8 passes has a second register, whose pass q is pass 8 + q. At step
// s, pass p works on frame s - skew × p: its residual is what pass p - 1 gave skew steps before
// (those outputs moved up by one lane pair, the next residual frame entering lanes 0 and 1), and
// the frame that leaves the list's last pass is stored back. One step so does the product, the
// rounding, the addition and the weight step of every pass at once. With skew 1 a step waits for
// the move across lanes of the step before (about 15.5 cycles a step with one register); skew 2
// moves them a step ahead, and what bounds a step is a pass's own chain from its output to its next
// source (product, sum, shift, addition; the weight step beside it): about 13 cycles. With two
// registers and terms -1 or -2 a second product, as their second channel takes the first one's
// output of the same frame, makes it about 26, where the SSE passes take about 5 cycles per pass
// and frame.
//
// Each lane picks its source by its term: 17 and 18 extrapolate from the last two outputs, 1..8
// take the output term steps back (a ring of the last 16 steps' outputs in memory), -1..-3 the
// other channel's previous output (a swap within the lane pair). The steps at the edges of a
// stretch, where a pass has no frame yet or none left, leave the state of its lanes as it is;
// lanes before a pass's first frame hold the history the pass starts from, so that its first
// frames read it where they read outputs later.
//
// The products are pmulld's low 32 bits, and the full steps add 1024 × residual before the shift
// (see full_step): both are exact while outputs and residuals stay within the wavefront's bound
// (wave_bound), somewhat tighter than the narrow SSE lanes'. A stretch that went beyond it is done
// again from a copy of its residuals: the first of a call by the SSE passes from the records, which
// are stored only at the end, a later one and the rest of the call from the passes' state after the
// stretch before (see finish_on_sse). Lists of one or two passes (faster on the SSE passes, unless
// one is term 17 or 18), calls whose history is not well within the bound from the start (most
// 24-bit and float ones) and terms -1..-3 with weights beyond ±1024 take the SSE passes altogether.
//
// Included by the source file built for AVX-512 F, BW, DQ and VL; everything here has internal
// linkage.
//
// Checker: DecorrelationVariantTest (tests/engine/decorrelation_test.cpp) runs the avx512 variant
// against the plain passes of decorrelation.cpp, whole records compared.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "decorrelation_sse.h"
#include "wavpack.h"

namespace {

constexpr int LANES_PER_REGISTER = 16;
constexpr int WAVE_GROUP = LANES_PER_REGISTER / 2;
constexpr int WAVE_GROUPS = MAX_NTERMS / WAVE_GROUP;
// Frames of a stretch: between the guard's checks, and the copy kept for a redo (16 KiB on the
// stack). Each stretch costs one step per pass to fill and one to drain the wavefront.
constexpr int32_t WAVE_STRETCH = 2048;
// The skew: steps between a pass's frame and the next pass's same frame, 1 or 2. With 2, a pass's
// residual is the output the pass before gave two steps back, so that the move across lanes
// overlaps a whole step and the step's own chain bounds it; the fill and drain of a stretch take
// twice the steps. Calls of one register of passes and at least WAVE_SKEW_FROM frames take it
// (with two registers the step is bound elsewhere, and short calls lose more at the edges).
constexpr int32_t WAVE_MAX_SKEW = 2;
constexpr int32_t WAVE_SKEW_FROM = 64;
// The outputs of the last steps, by step modulo WAVE_HISTORY: the longest lag reads 8 steps
// back, and the records at the end of a stretch take each pass's last 8 outputs, which the passes
// of one group give within 8 + 7 × skew steps.
constexpr int WAVE_HISTORY = 32;
constexpr int WAVE_HISTORY_MASK = WAVE_HISTORY - 1;
// A pass's history (its outputs of frames -8..-1) lies at steps -8 .. -1 + skew × pass.
constexpr int WAVE_START_STEPS = MAX_TERM + WAVE_MAX_SKEW * (MAX_NTERMS - 1);
// Lists of up to this many passes take the SSE passes unless one of them is term 17 or 18: a lone
// lag or cross term is one quick chain on SSE, an extrapolation a longer one that the wavefront
// overlaps with the call's other work.
constexpr int32_t WAVE_SHORT_LIST = 2;
// pshufd's selection that swaps left and right in every lane pair.
constexpr _MM_PERM_ENUM SWAP_CHANNELS = _MM_PERM_CDAB;

// One register's passes: the weights and their constants by lane, and which lanes take their
// source which way.
struct WaveGroup {
    __m512i weight, delta, top, bottom, halve;
    __m512i shift;         // 10 + halve
    __mmask16 extrapolate; // terms 17 and 18: newest + (newest - older) >> halve
    __mmask16 near;        // those and term 1: newest + the extrapolation's step (0 for term 1)
    __mmask16 cross;       // the other channel's previous output
    __mmask16 second;      // terms -1 and -2: the other channel's output of the same frame
    __mmask16 lag[MAX_TERM + 1];
    __mmask16 used;
};

// The state of a stretch: the groups, the outputs by step, and each pass's history at the steps
// before its first frame.
struct Wavefront {
    WaveGroup group[WAVE_GROUPS];
    alignas(64) int32_t outputs[WAVE_GROUPS][WAVE_HISTORY][LANES_PER_REGISTER];
    alignas(64) int32_t start[WAVE_GROUPS][WAVE_START_STEPS][LANES_PER_REGISTER];
    __m512i last_pass; // the lanes of the list's last pass, for a permutation to lanes 0 and 1
    int32_t passes;
    int32_t skew;
};

int64_t load_pair(const int32_t *frame)
{
    int64_t pair;
    std::memcpy(&pair, frame, sizeof(pair));
    return pair;
}

__mmask16 pair_bits(int q)
{
    return static_cast<__mmask16>(3u << (2 * q));
}

// The wavefront of the passes, and their history at the steps before their first frames.
void load_wavefront(Wavefront &w, const WavePass *passes, int32_t count, int32_t skew)
{
    w.passes = count;
    w.skew = skew;
    const int last = (count - 1) % WAVE_GROUP, groups = (count - 1) / WAVE_GROUP + 1;
    w.last_pass = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 * last + 1, 2 * last);
    for (int gi = 0; gi < groups; gi++) {
        // The rows of steps -8 .. skew × (passes - 1) - 1, which are all the edge steps read.
        std::memset(w.start[gi], 0, sizeof(w.start[gi][0]) * size_t(MAX_TERM + skew * (count - 1)));
        WaveLaneSetup<LANES_PER_REGISTER> setup;
        for (int q = 0; q < WAVE_GROUP && gi * WAVE_GROUP + q < count; q++) {
            const int i = gi * WAVE_GROUP + q;
            add_wave_pass(setup, q, passes[i]);
            put_wave_history(w.start[gi], passes[i], i, q, skew);
        }
        WaveGroup &g = w.group[gi];
        g.extrapolate = static_cast<__mmask16>(setup.extrapolate);
        g.near = static_cast<__mmask16>(setup.near);
        g.cross = static_cast<__mmask16>(setup.cross);
        g.second = static_cast<__mmask16>(setup.second);
        g.used = static_cast<__mmask16>(setup.used);
        for (int k = 0; k <= MAX_TERM; k++)
            g.lag[k] = static_cast<__mmask16>(setup.lag[k]);
        g.weight = _mm512_load_si512(setup.weight);
        g.delta = _mm512_load_si512(setup.delta);
        g.top = _mm512_load_si512(setup.top);
        g.bottom = _mm512_load_si512(setup.bottom);
        g.halve = _mm512_load_si512(setup.halve);
        g.shift = _mm512_add_epi32(g.halve, _mm512_set1_epi32(10));
        for (int t = -MAX_TERM; t < 0; t++)
            std::memcpy(w.outputs[gi][t & WAVE_HISTORY_MASK], w.start[gi][MAX_TERM + t],
                        sizeof(w.outputs[gi][0]));
    }
}

// The weights, and each pass's outputs of the stretch's last 8 frames (count: the frames of the
// stretch; frames before it are the history it started from), back into the passes.
void store_wavefront(const Wavefront &w, WavePass *passes, int32_t count)
{
    for (int32_t i = 0; i < w.passes; i++) {
        const int gi = i / WAVE_GROUP;
        alignas(64) int32_t weight[LANES_PER_REGISTER];
        _mm512_store_si512(weight, w.group[gi].weight);
        take_wave_pass(passes[i], i, i % WAVE_GROUP, weight, w.outputs[gi], count, w.skew);
    }
}

__m512i rounded_products(__m512i weight, __m512i source)
{
    return _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(weight, source), _mm512_set1_epi32(512)),
                             10);
}

// The lanes whose pass has a frame at step s: pass p works on frame s - skew × p, of
// 0..count - 1.
inline __mmask16 valid_lanes(const WaveGroup &g, int gi, int32_t s, int32_t count, int32_t skew)
{
    const int32_t first_pass = s < count ? 0 : (s - count) / skew + 1;
    const int32_t first = std::max(first_pass - gi * WAVE_GROUP, 0);
    const int32_t last = std::min(s / skew - gi * WAVE_GROUP, WAVE_GROUP - 1);
    if (first > last)
        return 0;
    const uint32_t upto = (1u << (2 * (last + 1))) - 1;
    return static_cast<__mmask16>(upto & ~((1u << (2 * first)) - 1) & g.used);
}

// The sources of lanes with lags 2..8 at step s, from older (the outputs of step s - 2) and the
// ring; other lanes get older's.
__m512i lag_sources(const WaveGroup &g, const int32_t (&outputs)[WAVE_HISTORY][LANES_PER_REGISTER],
                    __m512i older, int32_t s)
{
    __m512i source = older;
#pragma GCC unroll 8
    for (int k = 3; k <= MAX_TERM; k++)
        if (g.lag[k])
            source = _mm512_mask_mov_epi32(source, g.lag[k],
                                           _mm512_load_si512(outputs[(s - k) & WAVE_HISTORY_MASK]));
    return source;
}

// Every lane's source at step s from the outputs of the two steps before and the ring.
__m512i history_sources(const WaveGroup &g, const int32_t (&outputs)[WAVE_HISTORY][LANES_PER_REGISTER],
                        __m512i newest, __m512i older, int32_t s)
{
    __m512i source = lag_sources(g, outputs, older, s);
    source = _mm512_mask_shuffle_epi32(source, g.cross, newest, SWAP_CHANNELS);
    return _mm512_mask_add_epi32(
        source, g.near, newest,
        _mm512_maskz_srav_epi32(g.extrapolate, _mm512_sub_epi32(newest, older), g.halve));
}

// The weight step, in vector operations only (a mask from a comparison comes late enough to hold
// up the next product): the weight moved up and down, each clamped for terms -1..-3 (the other
// lanes' moves wrap), one of them picked by the sign of source ^ residual, and the weight kept
// where source or residual is 0, which is where their unsigned minimum is. The moves depend on the
// weight alone, so only the last selections wait for the step's source and residual.
template <bool Clamp> __m512i adapted_weights(const WaveGroup &g, __m512i source, __m512i residual)
{
    __m512i up = _mm512_add_epi32(g.weight, g.delta), down = _mm512_sub_epi32(g.weight, g.delta);
    if constexpr (Clamp) {
        up = _mm512_min_epi32(up, g.top);
        down = _mm512_max_epi32(down, g.bottom);
    }
    const __m512i disagree = _mm512_srai_epi32(_mm512_xor_si512(source, residual), 31);
    const __m512i moved = _mm512_ternarylogic_epi32(disagree, down, up, 0xCA); // disagree ? down : up
    // All ones where neither is 0.
    const __m512i moves = _mm512_sub_epi32(
        _mm512_setzero_si512(), _mm512_min_epu32(_mm512_min_epu32(source, residual), _mm512_set1_epi32(1)));
    return _mm512_ternarylogic_epi32(moves, moved, g.weight, 0xCA); // moves ? moved : weight
}

// The step at which the list's last pass works on frame 0.
int32_t last_pass_step(const Wavefront &w)
{
    return w.skew * (w.passes - 1);
}

// The list's last pass's output of step s, frame s - last_pass_step, into the buffer.
void store_last_pass(const Wavefront &w, __m512i out, int32_t *frames, int32_t s)
{
    const __m512i last = _mm512_permutexvar_epi32(w.last_pass, out);
    store_pair(frames + 2 * (s - last_pass_step(w)), _mm512_castsi512_si128(last));
}

// The weights of the group's pass (if it has one) that works on frame cut at step s cut to 16 bits.
void cut_weights(WaveGroup &g, int gi, int32_t s, int32_t cut, int32_t skew)
{
    const int32_t after = s - cut;
    if (after < 0 || after % skew != 0)
        return;
    const int32_t q = after / skew - gi * WAVE_GROUP;
    if (q >= 0 && q < WAVE_GROUP)
        g.weight = _mm512_mask_srai_epi32(g.weight, pair_bits(q), _mm512_slli_epi32(g.weight, 16), 16);
}

// One step of every group at the edges of a stretch: the sources from the outputs before, the
// weights kept in lanes without a frame, and lanes before their pass's first frame holding its
// history. The pass that reaches frame cut at this step first cuts its weights to 16 bits.
template <int Groups, int Skew, bool Second, bool Clamp>
[[gnu::always_inline]] inline void
edge_step(Wavefront &w, WaveGroup (&groups)[Groups], __m512i (&newest)[Groups], __m512i (&older)[Groups],
          __m512i &peak, int32_t *frames, int32_t s, int32_t count, int32_t cut)
{
    __m512i out[Groups];
#pragma GCC unroll 2
    for (int gi = 0; gi < Groups; gi++) {
        WaveGroup &g = groups[gi];
        if (cut >= 0)
            cut_weights(g, gi, s, cut, Skew);
        const __m512i h1 = newest[gi];
        __m512i incoming = _mm512_setzero_si512();
        if (gi > 0)
            incoming = Skew == 2 ? older[gi - 1] : newest[gi - 1];
        else if (s < count)
            incoming = _mm512_set1_epi64(static_cast<long long>(load_pair(frames + 2 * s)));
        const __m512i residual =
            _mm512_alignr_epi32(Skew == 2 ? older[gi] : h1, incoming, LANES_PER_REGISTER - 2);
        __m512i source = history_sources(g, w.outputs[gi], h1, older[gi], s);
        __m512i value = _mm512_add_epi32(rounded_products(g.weight, source), residual);
        if constexpr (Second) {
            source = _mm512_mask_shuffle_epi32(source, g.second, value, SWAP_CHANNELS);
            value = _mm512_mask_add_epi32(value, g.second, rounded_products(g.weight, source), residual);
        }
        const __mmask16 valid = valid_lanes(g, gi, s, count, Skew);
        g.weight = _mm512_mask_mov_epi32(g.weight, valid, adapted_weights<Clamp>(g, source, residual));
        if (s < last_pass_step(w))
            value = _mm512_mask_mov_epi32(_mm512_load_si512(w.start[gi][MAX_TERM + s]), valid, value);
        peak = _mm512_mask_max_epu32(peak, valid, peak, _mm512_abs_epi32(value));
        // Past its last pass's last frame a group stores no more, so that the ring keeps the
        // outputs its records take.
        if (s < count + Skew * ((gi + 1) * WAVE_GROUP - 1))
            _mm512_store_si512(w.outputs[gi][s & WAVE_HISTORY_MASK], value);
        out[gi] = value;
    }
#pragma GCC unroll 2
    for (int gi = 0; gi < Groups; gi++) {
        older[gi] = newest[gi];
        newest[gi] = out[gi];
    }
    const int32_t frame = s - last_pass_step(w);
    if (frame >= 0 && frame < count)
        store_last_pass(w, out[Groups - 1], frames, s);
}

// What a full step takes from the outputs of the step before, by lane: 1024 × output, and the same
// + 512.
struct WaveCarry {
    __m512i scaled, biased;
};

WaveCarry carry_of(__m512i out)
{
    const __m512i scaled = _mm512_slli_epi32(out, 10);
    return {scaled, _mm512_or_si512(scaled, _mm512_set1_epi32(512))};
}

// One step of every group with a frame in every lane, the sources worked out in the step before.
// The chain from one step's outputs to the next one's is shortened by adding the residual before
// the shift: y = weight × source + 512 + 1024 × residual, whose y >> 10 is the output while y fits
// in 31 bits (the wavefront's bound sees to it). The same sum less 1024 × the previous output gives
// (output - previous) << 10 in parallel, so that term 17's and 18's next sources are one addition
// after the output: newest + (y' >> 10) and newest + (y' >> 11). With skew 2 the residuals, 1024 ×
// the outputs of two steps back moved up a lane pair (biased), move while the step before is
// worked out; with skew 1 biased is the carry of the step before.
template <int Groups, int Skew, bool Second, bool Clamp, bool Cut>
[[gnu::always_inline]] inline void
full_step(Wavefront &w, WaveGroup (&groups)[Groups], __m512i (&newest)[Groups], __m512i (&older)[Groups],
          WaveCarry (&carry)[Groups], __m512i (&biased)[Groups], __m512i (&sources)[Groups], __m512i &peak,
          int32_t *frames, int32_t s, int32_t cut)
{
    const __m512i high = _mm512_set1_epi32(~1023), rounding = _mm512_set1_epi32(512);
    __m512i out[Groups], sums[Groups];
#pragma GCC unroll 2
    for (int gi = 0; gi < Groups; gi++) {
        WaveGroup &g = groups[gi];
        if constexpr (Cut)
            cut_weights(g, gi, s, cut, Skew);
        const __m512i h1 = newest[gi];
        __m512i incoming, incoming_biased;
        if (gi > 0) {
            incoming = Skew == 2 ? older[gi - 1] : newest[gi - 1];
            incoming_biased = biased[gi - 1];
        } else {
            incoming = _mm512_set1_epi64(static_cast<long long>(load_pair(frames + 2 * s)));
            incoming_biased = _mm512_or_si512(_mm512_slli_epi32(incoming, 10), rounding);
            peak = _mm512_max_epu32(peak, _mm512_abs_epi32(incoming));
        }
        const __m512i residual =
            _mm512_alignr_epi32(Skew == 2 ? older[gi] : h1, incoming, LANES_PER_REGISTER - 2);
        const __m512i rounded = _mm512_alignr_epi32(biased[gi], incoming_biased, LANES_PER_REGISTER - 2);
        __m512i source = sources[gi];
        const __m512i product = _mm512_mullo_epi32(g.weight, source);
        __m512i y = _mm512_add_epi32(product, rounded);
        __m512i value = _mm512_srai_epi32(y, 10);
        if constexpr (Second) {
            source = _mm512_mask_shuffle_epi32(source, g.second, value, SWAP_CHANNELS);
            y = _mm512_mask_add_epi32(y, g.second, _mm512_mullo_epi32(g.weight, source), rounded);
            value = _mm512_mask_srai_epi32(value, g.second, y, 10);
        }
        g.weight = adapted_weights<Clamp>(g, source, residual);
        peak = _mm512_mask_max_epu32(peak, g.used, peak, _mm512_abs_epi32(value));
        _mm512_store_si512(w.outputs[gi][s & WAVE_HISTORY_MASK], value);

        const __m512i step = _mm512_add_epi32(product, _mm512_sub_epi32(rounded, carry[gi].scaled));
        const __m512i nearest =
            Clamp ? _mm512_srai_epi32(_mm512_mask_shuffle_epi32(y, g.cross, y, SWAP_CHANNELS), 10) : value;
        sources[gi] = _mm512_mask_add_epi32(lag_sources(g, w.outputs[gi], h1, s + 1), g.near | g.cross,
                                            nearest, _mm512_maskz_srav_epi32(g.extrapolate, step, g.shift));
        out[gi] = value;
        sums[gi] = y;
    }
#pragma GCC unroll 2
    for (int gi = 0; gi < Groups; gi++) {
        older[gi] = newest[gi];
        newest[gi] = out[gi];
        if constexpr (Skew == 2)
            biased[gi] = carry[gi].biased;
        carry[gi].scaled = _mm512_and_si512(sums[gi], high);
        carry[gi].biased = _mm512_ternarylogic_epi32(sums[gi], high, rounding, 0xEA); // (y & high) | 512
        if constexpr (Skew == 1)
            biased[gi] = carry[gi].biased;
    }
    store_last_pass(w, out[Groups - 1], frames, s);
}

// Every pass of a loaded wavefront over a stretch of frames, the weights cut to 16 bits before
// frame cut (none if it is negative); false, with the state and frames left as they came out,
// when an output or a residual went beyond bound.
template <int Groups, int Skew, bool Second, bool Clamp>
bool wave_stretch(Wavefront &w, int32_t *frames, int32_t count, int32_t cut, uint32_t bound)
{
    // The groups' weights and constants in locals, apart from the outputs in memory, so that
    // they stay in registers.
    WaveGroup groups[Groups];
    __m512i newest[Groups], older[Groups], sources[Groups], biased[Groups];
    WaveCarry carry[Groups];
    for (int gi = 0; gi < Groups; gi++) {
        groups[gi] = w.group[gi];
        newest[gi] = _mm512_load_si512(w.start[gi][MAX_TERM - 1]);
        older[gi] = _mm512_load_si512(w.start[gi][MAX_TERM - 2]);
    }
    __m512i peak = _mm512_setzero_si512();
    // Every lane has a frame from the step at which the last pass gets its first one to the step
    // at which the first pass does its last one; the steps up to the last cut cut weights.
    const int32_t steps = count + last_pass_step(w), full_from = last_pass_step(w);
    const int32_t cut_until = std::min(cut >= 0 ? cut + last_pass_step(w) + 1 : 0, count);
    int32_t s = 0;
    for (; s < std::min(full_from, steps); s++)
        edge_step<Groups, Skew, Second, Clamp>(w, groups, newest, older, peak, frames, s, count, cut);
    if (s < count) {
        for (int gi = 0; gi < Groups; gi++) {
            sources[gi] = history_sources(groups[gi], w.outputs[gi], newest[gi], older[gi], s);
            carry[gi] = carry_of(newest[gi]);
            biased[gi] = carry_of(Skew == 2 ? older[gi] : newest[gi]).biased;
        }
    }
    for (; s < cut_until; s++)
        full_step<Groups, Skew, Second, Clamp, true>(w, groups, newest, older, carry, biased, sources, peak,
                                                     frames, s, cut);
    for (; s < count; s++)
        full_step<Groups, Skew, Second, Clamp, false>(w, groups, newest, older, carry, biased, sources, peak,
                                                      frames, s, cut);
    for (; s < steps; s++)
        edge_step<Groups, Skew, Second, Clamp>(w, groups, newest, older, peak, frames, s, count, cut);
    for (int gi = 0; gi < Groups; gi++)
        w.group[gi].weight = groups[gi].weight;
    return _mm512_reduce_max_epu32(peak) <= bound;
}

using WaveStretch = bool (*)(Wavefront &w, int32_t *frames, int32_t count, int32_t cut, uint32_t bound);

// A routine and the skew of the wavefront it takes.
struct WaveRoutine {
    WaveStretch stretch;
    int32_t skew;
};

// The routine for the passes of a call of frames frames: one register or two, the skew, the
// second product for terms -1 and -2, the weight clamp for any of -1..-3.
WaveRoutine wave_routine(const WavePass *passes, int32_t count, int32_t frames)
{
    bool cross = false, second = false;
    for (int32_t i = 0; i < count; i++) {
        const PassKind kind = passes[i].kind;
        cross |= crosses(kind);
        second |= crosses_within_frame(kind);
    }
    if (count > WAVE_GROUP)
        return {second  ? wave_stretch<2, 1, true, true>
                : cross ? wave_stretch<2, 1, false, true>
                        : wave_stretch<2, 1, false, false>,
                1};
    if (frames < WAVE_SKEW_FROM)
        return {second  ? wave_stretch<1, 1, true, true>
                : cross ? wave_stretch<1, 1, false, true>
                        : wave_stretch<1, 1, false, false>,
                1};
    return {second  ? wave_stretch<1, 2, true, true>
            : cross ? wave_stretch<1, 2, false, true>
                    : wave_stretch<1, 2, false, false>,
            2};
}

bool has_extrapolation(const DecorrPass *records, int32_t num_terms)
{
    for (int32_t i = 0; i < num_terms; i++)
        if (is_extrapolation(records[i].term))
            return true;
    return false;
}

// The stereo passes of a call through the wavefront, as the plain passes do them, in stretches of
// up to WAVE_STRETCH frames; false, untouched, for a call it does not take: a list of one or two
// passes without term 17 or 18 (faster on the SSE passes), a term with no wavefront form (see wave_pass),
// history not well within the wavefront's bound, or a first stretch that fails the bound (the records are
// stored only at the end, so the SSE passes start the call afresh). From a later stretch that fails it on,
// the rest goes the SSE passes' way.
bool wavefront_stereo(DecorrPass *records, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (count <= 0 || num_terms <= 0)
        return true;
    if (num_terms > MAX_NTERMS || (num_terms <= WAVE_SHORT_LIST && !has_extrapolation(records, num_terms)))
        return false;
    // As on the narrow SSE lanes, only history well within the bound: louder streams would fail it
    // again and again, and do each call twice. Most are turned away before their weights are looked
    // at, by the bound of weights of 0.
    const uint32_t history = records_peak(records, num_terms);
    if (history > wave_bound(0) / 4)
        return false;
    const uint64_t weight = reachable_weight(records, num_terms, uint64_t(count));
    const uint32_t bound = wave_bound(weight);
    if (history > bound / 4)
        return false;
    WavePass passes[MAX_NTERMS];
    for (int32_t i = 0; i < num_terms; i++)
        if (!wave_pass(records[i], passes[i]))
            return false;
    const WaveRoutine routine = wave_routine(passes, num_terms, count);
    Wavefront w;
    const int32_t done = redo_stretches<2, WAVE_STRETCH>(
        buffer, count, WAVE_STRETCH, [](int32_t) { return true; },
        [&](int32_t *stretch, int32_t n, int32_t start) {
            load_wavefront(w, passes, num_terms, routine.skew);
            const int32_t cut = start == 0 && count >= STEREO_CONT_MIN ? STEREO_CONT_START : -1;
            if (!routine.stretch(w, stretch, n, cut, bound))
                return false;
            store_wavefront(w, passes, n);
            return true;
        },
        [](int32_t *, int32_t, int32_t) { return Redo::stop; });
    if (done == 0)
        return false;
    if (done < count) {
        finish_on_sse(records, passes, num_terms, buffer + 2 * done, count - done, weight);
        return true;
    }
    for (int32_t i = 0; i < num_terms; i++)
        store_wave_pass(passes[i], records[i]);
    return true;
}

} // namespace
