// The stereo passes as a wavefront in AVX2 registers, as decorrelation_wavefront.h does them in
// AVX-512 ones: lanes 2q and 2q + 1 of an 8-lane register hold left and right of pass q of a group
// of up to 4 passes, and a list of more has up to 4 registers, whose pass q is pass 4g + q. At step
// s, pass p works on frame s - p: its residual is what pass p - 1 gave the step before
// (those outputs moved up by one lane pair, across the registers, the next residual frame entering
// lanes 0 and 1 of the first), and the frame that leaves the list's last pass is stored back. One
// step so does the product, the rounding, the addition and the weight step of every pass at once.
//
// AVX2 has no mask registers: a set of lanes is a vector of all ones in its lanes, a masked
// operation a blend, and the move up by one lane pair a permutation of the halves and an alignment.
// The sources, the edges of a stretch, the full steps' shortened chain (1024 × residual added before
// the shift), the bound (wave_bound) and the redo of a stretch that went beyond it are the
// AVX-512 form's; see there. With more registers a step does more work beside the one chain that
// bounds it, so lists of many passes gain the most over the SSE passes, which take about 5 cycles
// per pass and frame.
//
// Included by the source file built for AVX2; everything here has internal linkage.
//
// Checker: DecorrelationVariantTest (tests/engine/decorrelation_test.cpp) runs the avx2 variant
// against the plain passes of decorrelation.cpp, whole records compared.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "decorrelation_sse.h"
#include "decorrelation_wavefront_mono_avx2.h"
#include "wavpack.h"

namespace {

constexpr int WAVE4_LANES = 8;
constexpr int WAVE4_GROUP = WAVE4_LANES / 2;
constexpr int WAVE4_GROUPS = MAX_NTERMS / WAVE4_GROUP;
// Frames of a stretch: between the guard's checks, and the copy kept for a redo.
constexpr int32_t WAVE4_STRETCH = 2048;
// The outputs of the last steps, by step modulo WAVE4_HISTORY: the longest lag reads 8 steps
// back, and the records at the end of a stretch take each pass's last 8 outputs, which the passes
// of one group give within 8 + 3 steps.
constexpr int WAVE4_HISTORY = 32;
constexpr int WAVE4_HISTORY_MASK = WAVE4_HISTORY - 1;
// A pass's history (its outputs of frames -8..-1) lies at steps -8 .. -1 + pass.
constexpr int WAVE4_START_STEPS = MAX_TERM + MAX_NTERMS - 1;
// pshufd's selection that swaps left and right in every lane pair.
constexpr int WAVE4_SWAP = 0xB1;

// The lanes of a register whose bits are set (bit l: lane l).
LaneSet lanes_of(uint32_t bits)
{
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits & 0xFF)), bit), bit);
}

// One register's passes: the weights and their constants by lane, and which lanes take their
// source which way.
struct Wave4Group {
    __m256i weight, delta, top, bottom, halve;
    __m256i shift;       // 10 + halve
    LaneSet extrapolate; // terms 17 and 18: newest + (newest - older) >> halve
    LaneSet near;        // those and term 1: newest + the extrapolation's step (0 for term 1)
    LaneSet cross;       // the other channel's previous output
    LaneSet near_or_cross;
    LaneSet second; // terms -1 and -2: the other channel's output of the same frame
    LaneSet lag[MAX_TERM + 1];
    int32_t lags[MAX_TERM]; // the lags 3..8 some lane has, ascending
    int32_t lag_count;
    uint32_t used; // bit l: lane l has a pass
    LaneSet used_lanes;
    // Whether the register has a pass of terms -1 or -2, and of -1..-3: a list's routine makes the
    // second product and the weight clamp for every register, and only these do them.
    bool has_second;
    bool has_cross;
};

// The state of a stretch: the groups, the outputs by step, and each pass's history at the steps
// before its first frame.
struct Wave4Front {
    Wave4Group group[WAVE4_GROUPS];
    alignas(32) int32_t outputs[WAVE4_GROUPS][WAVE4_HISTORY][WAVE4_LANES];
    alignas(32) int32_t start[WAVE4_GROUPS][WAVE4_START_STEPS][WAVE4_LANES];
    __m256i last_pass; // the lanes of the list's last pass, for a permutation to lanes 0 and 1
    int32_t passes;
};

__m256i wave4_load(const int32_t *lanes)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes));
}

void wave4_store(int32_t *lanes, __m256i v)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), v);
}

int64_t wave4_pair(const int32_t *frame)
{
    int64_t pair;
    std::memcpy(&pair, frame, sizeof(pair));
    return pair;
}

// The outputs of a register moved up one lane pair, the lowest pair from the top pair of below:
// below's lanes 6 and 7, then lanes 0..5 of outputs.
__m256i wave4_pairs_up(__m256i outputs, __m256i below)
{
    return _mm256_alignr_epi8(outputs, _mm256_permute2x128_si256(below, outputs, 0x21), 8);
}

// The wavefront of the passes, and their history at the steps before their first frames.
void load_wave4(Wave4Front &w, const WavePass *passes, int32_t count)
{
    w.passes = count;
    const int last = (count - 1) % WAVE4_GROUP, groups = (count - 1) / WAVE4_GROUP + 1;
    w.last_pass = _mm256_setr_epi32(2 * last, 2 * last + 1, 0, 0, 0, 0, 0, 0);
    for (int gi = 0; gi < groups; gi++) {
        // The rows of steps -8 .. passes - 2, which are all the edge steps read.
        std::memset(w.start[gi], 0, sizeof(w.start[gi][0]) * size_t(MAX_TERM + count - 1));
        WaveLaneSetup<WAVE4_LANES> setup;
        for (int q = 0; q < WAVE4_GROUP && gi * WAVE4_GROUP + q < count; q++) {
            const int i = gi * WAVE4_GROUP + q;
            add_wave_pass(setup, q, passes[i]);
            put_wave_history(w.start[gi], passes[i], i, q, 1);
        }
        Wave4Group &g = w.group[gi];
        g.weight = wave4_load(setup.weight);
        g.delta = wave4_load(setup.delta);
        g.top = wave4_load(setup.top);
        g.bottom = wave4_load(setup.bottom);
        g.halve = wave4_load(setup.halve);
        g.shift = _mm256_add_epi32(g.halve, _mm256_set1_epi32(10));
        g.extrapolate = lanes_of(setup.extrapolate);
        g.near = lanes_of(setup.near);
        g.cross = lanes_of(setup.cross);
        g.near_or_cross = lanes_of(setup.near | setup.cross);
        g.second = lanes_of(setup.second);
        g.lag_count = 0;
        for (int k = 0; k <= MAX_TERM; k++) {
            g.lag[k] = lanes_of(setup.lag[k]);
            if (k >= 3 && setup.lag[k])
                g.lags[g.lag_count++] = k;
        }
        g.used = setup.used;
        g.used_lanes = lanes_of(setup.used);
        g.has_second = setup.second != 0;
        g.has_cross = setup.cross != 0;
        for (int t = -MAX_TERM; t < 0; t++)
            std::memcpy(w.outputs[gi][t & WAVE4_HISTORY_MASK], w.start[gi][MAX_TERM + t],
                        sizeof(w.outputs[gi][0]));
    }
}

// The weights, and each pass's outputs of the stretch's last 8 frames (count: the frames of the
// stretch; frames before it are the history it started from), back into the passes.
void store_wave4(const Wave4Front &w, WavePass *passes, int32_t count)
{
    for (int32_t i = 0; i < w.passes; i++) {
        const int gi = i / WAVE4_GROUP;
        alignas(32) int32_t weight[WAVE4_LANES];
        wave4_store(weight, w.group[gi].weight);
        take_wave_pass(passes[i], i, i % WAVE4_GROUP, weight, w.outputs[gi], count, 1);
    }
}

__m256i wave4_products(__m256i weight, __m256i source)
{
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(weight, source), _mm256_set1_epi32(512)),
                             10);
}

// The lanes whose pass has a frame at step s: pass p works on frame s - p, of
// 0..count - 1.
inline uint32_t wave4_valid(const Wave4Group &g, int gi, int32_t s, int32_t count)
{
    const int32_t first_pass = s < count ? 0 : s - count + 1;
    const int32_t first = std::max(first_pass - gi * WAVE4_GROUP, 0);
    const int32_t last = std::min(s - gi * WAVE4_GROUP, WAVE4_GROUP - 1);
    if (first > last)
        return 0;
    const uint32_t upto = (1u << (2 * (last + 1))) - 1;
    return upto & ~((1u << (2 * first)) - 1) & g.used;
}

// The sources of lanes with lags 2..8 at step s, from older (the outputs of step s - 2) and the
// ring; other lanes get older's.
__m256i wave4_lag_sources(const Wave4Group &g, const int32_t (&outputs)[WAVE4_HISTORY][WAVE4_LANES],
                          __m256i older, int32_t s)
{
    __m256i source = older;
    for (int32_t i = 0; i < g.lag_count; i++) {
        const int32_t k = g.lags[i];
        source = choose(g.lag[k], wave4_load(outputs[(s - k) & WAVE4_HISTORY_MASK]), source);
    }
    return source;
}

// Every lane's source at step s from the outputs of the two steps before and the ring.
__m256i wave4_sources(const Wave4Group &g, const int32_t (&outputs)[WAVE4_HISTORY][WAVE4_LANES],
                      __m256i newest, __m256i older, int32_t s)
{
    __m256i source = wave4_lag_sources(g, outputs, older, s);
    source = choose(g.cross, _mm256_shuffle_epi32(newest, WAVE4_SWAP), source);
    const __m256i step =
        _mm256_and_si256(g.extrapolate, _mm256_srav_epi32(_mm256_sub_epi32(newest, older), g.halve));
    return choose(g.near, _mm256_add_epi32(newest, step), source);
}

// The weight step, as the AVX-512 form's: the weight moved up and down, each clamped for terms
// -1..-3 (the other lanes' moves wrap), one of them picked by the sign of source ^ residual, and
// the weight kept where source or residual is 0, which is where their unsigned minimum is.
template <bool Clamp> __m256i wave4_weights(const Wave4Group &g, __m256i source, __m256i residual)
{
    __m256i up = _mm256_add_epi32(g.weight, g.delta), down = _mm256_sub_epi32(g.weight, g.delta);
    if (Clamp && g.has_cross) {
        up = _mm256_min_epi32(up, g.top);
        down = _mm256_max_epi32(down, g.bottom);
    }
    const __m256i disagree = _mm256_srai_epi32(_mm256_xor_si256(source, residual), 31);
    const __m256i moved = choose(disagree, down, up);
    // All ones where neither is 0.
    const __m256i moves = _mm256_sub_epi32(
        _mm256_setzero_si256(), _mm256_min_epu32(_mm256_min_epu32(source, residual), _mm256_set1_epi32(1)));
    return choose(moves, moved, g.weight);
}

// The step at which the list's last pass works on frame 0.
int32_t wave4_last_step(const Wave4Front &w)
{
    return w.passes - 1;
}

// The list's last pass's output of step s, frame s - wave4_last_step, into the buffer.
void store_wave4_last(const Wave4Front &w, __m256i out, int32_t *frames, int32_t s)
{
    const __m256i last = _mm256_permutevar8x32_epi32(out, w.last_pass);
    store_pair(frames + 2 * (s - wave4_last_step(w)), _mm256_castsi256_si128(last));
}

// The weights of the group's pass (if it has one) that works on frame cut at step s cut to 16 bits.
void cut_wave4_weights(Wave4Group &g, int gi, int32_t s, int32_t cut)
{
    const int32_t after = s - cut;
    if (after < 0)
        return;
    const int32_t q = after - gi * WAVE4_GROUP;
    if (q >= 0 && q < WAVE4_GROUP)
        g.weight =
            choose(lanes_of(3u << (2 * q)), _mm256_srai_epi32(_mm256_slli_epi32(g.weight, 16), 16), g.weight);
}

// One step of every group at the edges of a stretch: the sources from the outputs before, the
// weights kept in lanes without a frame, and lanes before their pass's first frame holding its
// history. The pass that reaches frame cut at this step first cuts its weights to 16 bits.
template <int Groups, bool Second, bool Clamp>
[[gnu::always_inline]] inline void wave4_edge_step(Wave4Front &w, Wave4Group (&groups)[Groups],
                                                   __m256i (&newest)[Groups], __m256i (&older)[Groups],
                                                   __m256i &peak, int32_t *frames, int32_t s, int32_t count,
                                                   int32_t cut)
{
    __m256i out[Groups];
#pragma GCC unroll 4
    for (int gi = 0; gi < Groups; gi++) {
        Wave4Group &g = groups[gi];
        if (cut >= 0)
            cut_wave4_weights(g, gi, s, cut);
        const __m256i h1 = newest[gi];
        __m256i incoming = _mm256_setzero_si256();
        if (gi > 0)
            incoming = newest[gi - 1];
        else if (s < count)
            incoming = _mm256_set1_epi64x(static_cast<long long>(wave4_pair(frames + 2 * s)));
        const __m256i residual = wave4_pairs_up(h1, incoming);
        __m256i source = wave4_sources(g, w.outputs[gi], h1, older[gi], s);
        __m256i value = _mm256_add_epi32(wave4_products(g.weight, source), residual);
        if (Second && g.has_second) {
            source = choose(g.second, _mm256_shuffle_epi32(value, WAVE4_SWAP), source);
            value = choose(g.second, _mm256_add_epi32(wave4_products(g.weight, source), residual), value);
        }
        const LaneSet valid = lanes_of(wave4_valid(g, gi, s, count));
        g.weight = choose(valid, wave4_weights<Clamp>(g, source, residual), g.weight);
        if (s < wave4_last_step(w))
            value = choose(valid, value, wave4_load(w.start[gi][MAX_TERM + s]));
        peak = _mm256_max_epu32(peak, _mm256_and_si256(valid, _mm256_abs_epi32(value)));
        // Past its last pass's last frame a group stores no more, so that the ring keeps the
        // outputs its records take.
        if (s < count + (gi + 1) * WAVE4_GROUP - 1)
            wave4_store(w.outputs[gi][s & WAVE4_HISTORY_MASK], value);
        out[gi] = value;
    }
#pragma GCC unroll 4
    for (int gi = 0; gi < Groups; gi++) {
        older[gi] = newest[gi];
        newest[gi] = out[gi];
    }
    const int32_t frame = s - wave4_last_step(w);
    if (frame >= 0 && frame < count)
        store_wave4_last(w, out[Groups - 1], frames, s);
}

// One step of every group with a frame in every lane, the sources worked out in the step before,
// as the AVX-512 form's full_step: y = weight × source + 512 + 1024 × residual, whose y >> 10 is the
// output while y fits in 31 bits, and term 17's and 18's next sources one addition after it.
// scaled: 1024 × the outputs of the step before (y with its low 10 bits cleared), from which
// 1024 × each residual comes by the move up a lane pair. Nothing older is kept in registers, which
// AVX2 has too few of for four groups: the steps after the full ones take it from the ring.
template <int Groups, bool Second, bool Clamp, bool Cut>
[[gnu::always_inline]] inline void wave4_full_step(Wave4Front &w, Wave4Group (&groups)[Groups],
                                                   __m256i (&newest)[Groups], __m256i (&scaled)[Groups],
                                                   __m256i (&sources)[Groups], __m256i &peak, int32_t *frames,
                                                   int32_t s, int32_t cut)
{
    const __m256i high = _mm256_set1_epi32(~1023), rounding = _mm256_set1_epi32(512);
    __m256i out[Groups], sums[Groups];
#pragma GCC unroll 4
    for (int gi = 0; gi < Groups; gi++) {
        Wave4Group &g = groups[gi];
        if constexpr (Cut)
            cut_wave4_weights(g, gi, s, cut);
        const __m256i h1 = newest[gi];
        __m256i incoming, incoming_scaled;
        if (gi > 0) {
            incoming = newest[gi - 1];
            incoming_scaled = scaled[gi - 1];
        } else {
            incoming = _mm256_set1_epi64x(static_cast<long long>(wave4_pair(frames + 2 * s)));
            incoming_scaled = _mm256_slli_epi32(incoming, 10);
            peak = _mm256_max_epu32(peak, _mm256_abs_epi32(incoming));
        }
        const __m256i residual = wave4_pairs_up(h1, incoming);
        const __m256i rounded = _mm256_or_si256(wave4_pairs_up(scaled[gi], incoming_scaled), rounding);
        __m256i source = sources[gi];
        const __m256i product = _mm256_mullo_epi32(g.weight, source);
        __m256i y = _mm256_add_epi32(product, rounded);
        __m256i value = _mm256_srai_epi32(y, 10);
        if (Second && g.has_second) {
            source = choose(g.second, _mm256_shuffle_epi32(value, WAVE4_SWAP), source);
            y = choose(g.second, _mm256_add_epi32(_mm256_mullo_epi32(g.weight, source), rounded), y);
            value = choose(g.second, _mm256_srai_epi32(y, 10), value);
        }
        g.weight = wave4_weights<Clamp>(g, source, residual);
        peak = _mm256_max_epu32(peak, _mm256_and_si256(g.used_lanes, _mm256_abs_epi32(value)));
        wave4_store(w.outputs[gi][s & WAVE4_HISTORY_MASK], value);

        const __m256i step = _mm256_add_epi32(product, _mm256_sub_epi32(rounded, scaled[gi]));
        const __m256i nearest =
            Clamp && g.has_cross
                ? _mm256_srai_epi32(choose(g.cross, _mm256_shuffle_epi32(y, WAVE4_SWAP), y), 10)
                : value;
        const __m256i near_step = _mm256_and_si256(g.extrapolate, _mm256_srav_epi32(step, g.shift));
        sources[gi] = choose(g.near_or_cross, _mm256_add_epi32(nearest, near_step),
                             wave4_lag_sources(g, w.outputs[gi], h1, s + 1));
        out[gi] = value;
        sums[gi] = y;
    }
#pragma GCC unroll 4
    for (int gi = 0; gi < Groups; gi++) {
        newest[gi] = out[gi];
        scaled[gi] = _mm256_and_si256(sums[gi], high);
    }
    store_wave4_last(w, out[Groups - 1], frames, s);
}

// Every pass of a loaded wavefront over a stretch of frames, the weights cut to 16 bits before
// frame cut (none if it is negative); false, with the state and frames left as they came out,
// when an output or a residual went beyond bound.
template <int Groups, bool Second, bool Clamp>
bool wave4_stretch(Wave4Front &w, int32_t *frames, int32_t count, int32_t cut, uint32_t bound)
{
    Wave4Group groups[Groups];
    __m256i newest[Groups], older[Groups], sources[Groups], scaled[Groups];
#pragma GCC unroll 4
    for (int gi = 0; gi < Groups; gi++) {
        // Set in full here only for a stretch that has full steps, which GCC does not see.
        sources[gi] = scaled[gi] = _mm256_setzero_si256();
        groups[gi] = w.group[gi];
        newest[gi] = wave4_load(w.start[gi][MAX_TERM - 1]);
        older[gi] = wave4_load(w.start[gi][MAX_TERM - 2]);
    }
    __m256i peak = _mm256_setzero_si256();
    // Every lane has a frame from the step at which the last pass gets its first one to the step
    // at which the first pass does its last one; the steps up to the last cut cut weights.
    const int32_t steps = count + wave4_last_step(w), full_from = wave4_last_step(w);
    const int32_t cut_until = std::min(cut >= 0 ? cut + wave4_last_step(w) + 1 : 0, count);
    int32_t s = 0;
    for (; s < std::min(full_from, steps); s++)
        wave4_edge_step<Groups, Second, Clamp>(w, groups, newest, older, peak, frames, s, count, cut);
    if (s < count) {
#pragma GCC unroll 4
        for (int gi = 0; gi < Groups; gi++) {
            sources[gi] = wave4_sources(groups[gi], w.outputs[gi], newest[gi], older[gi], s);
            scaled[gi] = _mm256_slli_epi32(newest[gi], 10);
        }
        for (; s < cut_until; s++)
            wave4_full_step<Groups, Second, Clamp, true>(w, groups, newest, scaled, sources, peak, frames, s,
                                                         cut);
        for (; s < count; s++)
            wave4_full_step<Groups, Second, Clamp, false>(w, groups, newest, scaled, sources, peak, frames, s,
                                                          cut);
            // The outputs of two steps back, which the full steps keep in the ring only.
#pragma GCC unroll 4
        for (int gi = 0; gi < Groups; gi++)
            older[gi] = wave4_load(w.outputs[gi][(s - 2) & WAVE4_HISTORY_MASK]);
    }
    for (; s < steps; s++)
        wave4_edge_step<Groups, Second, Clamp>(w, groups, newest, older, peak, frames, s, count, cut);
    for (int gi = 0; gi < Groups; gi++)
        w.group[gi].weight = groups[gi].weight;
    return peak_of(_mm_max_epu32(_mm256_castsi256_si128(peak), _mm256_extracti128_si256(peak, 1))) <= bound;
}

using Wave4Stretch = bool (*)(Wave4Front &w, int32_t *frames, int32_t count, int32_t cut, uint32_t bound);

// The routines of one number of registers: with the second product for terms -1 and -2, with the
// weight clamp for any of -1..-3, or neither.
template <int Groups> Wave4Stretch wave4_kind(bool cross, bool second)
{
    return second  ? wave4_stretch<Groups, true, true>
           : cross ? wave4_stretch<Groups, false, true>
                   : wave4_stretch<Groups, false, false>;
}

// The routine for the passes of a call: by the registers they take (2 to 4; see wave4_takes).
Wave4Stretch wave4_routine(const WavePass *passes, int32_t count)
{
    bool cross = false, second = false;
    for (int32_t i = 0; i < count; i++) {
        const PassKind kind = passes[i].kind;
        cross |= crosses(kind);
        second |= crosses_within_frame(kind);
    }
    switch ((count - 1) / WAVE4_GROUP + 1) {
    case 2:
        return wave4_kind<2>(cross, second);
    case 3:
        return wave4_kind<3>(cross, second);
    default:
        return wave4_kind<4>(cross, second);
    }
}

// Terms -1 and -2 take a second product in each step (see wave4_full_step).
bool has_cross_within_frame(const DecorrPass *records, int32_t num_terms)
{
    for (int32_t i = 0; i < num_terms; i++) {
        PassKind kind;
        if (stereo_pass_kind(records[i].term, kind) && crosses_within_frame(kind))
            return true;
    }
    return false;
}

// The lists the wavefront takes: where it ran faster than the SSE passes in calls of 4096 frames
// (the passes benchmark). A step costs about the same for a full register of passes as for a
// register of one, so a list pays when its passes fill their registers: 6 to 8 passes without terms
// -1 and -2 (about 20% faster), 12 passes (15%) and 16 (10 to 15%); 9, 13 and 14 passes, lists of 6
// to 8 with the second product, and the lists of 5 and 10 passes that have SSE routines of their
// own ran slower.
bool wave4_takes(const DecorrPass *records, int32_t num_terms)
{
    if (num_terms >= 6 && num_terms <= 2 * WAVE4_GROUP)
        return !has_cross_within_frame(records, num_terms);
    return num_terms == 3 * WAVE4_GROUP || num_terms == 4 * WAVE4_GROUP;
}

// The stereo passes of a call through the wavefront, as the plain passes do them, in stretches of
// up to WAVE4_STRETCH frames; false, untouched, for a call it does not take (see wave4_takes), a
// term with no wavefront form (see wave_pass), history not well within the wavefront's bound, or a
// first stretch that fails the bound (the records are stored only at the end, so the SSE passes
// start the call afresh). From a later stretch that fails it on, the rest goes the SSE passes' way.
bool wavefront_stereo_avx2(DecorrPass *records, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (count <= 0 || num_terms <= 0)
        return true;
    if (num_terms > MAX_NTERMS || !wave4_takes(records, num_terms))
        return false;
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
    const Wave4Stretch stretch_of = wave4_routine(passes, num_terms);
    Wave4Front w;
    const int32_t done = redo_stretches<2, WAVE4_STRETCH>(
        buffer, count, WAVE4_STRETCH, [](int32_t) { return true; },
        [&](int32_t *stretch, int32_t n, int32_t start) {
            load_wave4(w, passes, num_terms);
            // A call of STEREO_CONT_MIN frames or more cuts the weights after its 8th frame.
            const int32_t cut = start == 0 && count >= STEREO_CONT_MIN ? STEREO_CONT_START : -1;
            if (!stretch_of(w, stretch, n, cut, bound))
                return false;
            store_wave4(w, passes, n);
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
