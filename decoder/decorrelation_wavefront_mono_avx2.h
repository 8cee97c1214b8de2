// Mono decorrelation passes as a wavefront across the 8 lanes of AVX2 registers: lane q of
// register g holds pass 8g + q, and at step s pass p works on sample s - p, as the AVX-512 form of
// decorrelation_wavefront_mono.h does in 16 lanes. A list of up to 8 passes takes one register,
// one of up to 16 two, the second's lane 0 taking its residual from the first's lane 7. Its
// residual is what pass p - 1 gave at step s - 1 (the registers moved up one lane, the next
// residual entering lane 0 of the first), and the last pass's lane gives the finished sample
// s - n + 1 of n passes. Lanes past the last pass have weight and delta 0 and pass their residual
// on unchanged.
//
// AVX2 has no mask registers: a set of lanes is a vector of all ones in its lanes, and a masked
// operation a blend. The sources, the ring of output vectors at the edges of a run, the guard
// (the largest |output| and |history| within narrow_bound of the largest |weight|) and the redo of
// a run that fails it by the exact scalar passes are the AVX-512 form's; see there for why the
// low 32 bits of each product are the plain passes' own while the guard holds.
//
// A lane's chain from one output to the next (product, rounding, sum) bounds a step, whatever the
// number of passes in the register; two registers take two such chains side by side, and the move
// of each register up one lane (a permutation and a blend) overlaps the chain.
//
// Included by the source file built for AVX2; everything here has internal linkage.
//
// Checker: DecorrelationVariantTest (tests/engine/decorrelation_test.cpp) runs the avx2 variant
// against the plain passes of decorrelation.cpp, whole records compared.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "decorrelation_sse.h"

namespace {

constexpr int MONO8_LANES = 8;
constexpr int MONO8_GROUPS = MAX_NTERMS / MONO8_LANES;
// Samples of one run at most: the copy kept for a redo.
constexpr int32_t MONO8_RUN = 1024;
// Calls the wavefront takes, as for the AVX-512 form: from 4 passes on, calls of at least
// 64 / (n - 3) samples and never below 16.
constexpr int32_t MONO8_MIN_PASSES = 4;
constexpr int32_t MONO8_MIN_CALL = 16;
constexpr int32_t MONO8_MIN_WORK = 64;

// A set of lanes: all ones in each lane of it.
using LaneSet = __m256i;

// The lanes of register g whose passes' bits are set in bits (bit p: pass p).
LaneSet lane_set(uint32_t bits, int g)
{
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i lanes = _mm256_set1_epi32(static_cast<int>((bits >> (MONO8_LANES * g)) & 0xFF));
    return _mm256_cmpeq_epi32(_mm256_and_si256(lanes, bit), bit);
}

// in_set where the set has a lane, else otherwise.
__m256i choose(LaneSet set, __m256i in_set, __m256i otherwise)
{
    return _mm256_blendv_epi8(otherwise, in_set, set);
}

// The lanes of the passes of register g: which term each runs and the constants of its step.
struct Mono8Group {
    __m256i delta;
    __m256i halve;             // the shift of the difference: 1 for term 18, else 0
    LaneSet extrapolate;       // terms 17 and 18
    LaneSet older;             // sources from an older output: lags 2..8
    LaneSet lag[MAX_TERM + 1]; // lanes whose lag is 2..8
};

template <int Groups> struct Mono8Lanes {
    Mono8Group group[Groups];
    int32_t count; // passes
    int depth;     // output vectors a source reaches back: the longest lag, at least 2
};

__m256i ring_vector(const MonoWaveRing &ring, int32_t step, int g)
{
    return _mm256_load_si256(
        reinterpret_cast<const __m256i *>(ring.step[step & MONO_WAVE_RING_MASK] + MONO8_LANES * g));
}

void put_ring_vector(MonoWaveRing &ring, int32_t step, int g, __m256i v)
{
    _mm256_store_si256(reinterpret_cast<__m256i *>(ring.step[step & MONO_WAVE_RING_MASK] + MONO8_LANES * g),
                       v);
}

template <int Groups> Mono8Lanes<Groups> mono8_lanes(const FusedPasses &f)
{
    Mono8Lanes<Groups> l{};
    alignas(32) int32_t delta[MAX_NTERMS] = {}, halve[MAX_NTERMS] = {};
    uint32_t extrapolate = 0, older = 0, lag[MAX_TERM + 1] = {};
    l.count = f.count;
    l.depth = 2;
    for (int32_t p = 0; p < f.count; p++) {
        const PassLanes &pass = f.pass[p];
        delta[p] = pass.delta[0];
        if (pass.kind == PassKind::lag && pass.lag >= 2) {
            lag[pass.lag] |= 1u << p;
            older |= 1u << p;
            l.depth = std::max(l.depth, static_cast<int>(pass.lag));
            continue;
        }
        if (extrapolates(pass.kind))
            extrapolate |= 1u << p;
        halve[p] = pass.kind == PassKind::extrapolate18;
    }
    for (int g = 0; g < Groups; g++) {
        Mono8Group &group = l.group[g];
        group.delta = _mm256_load_si256(reinterpret_cast<const __m256i *>(delta + MONO8_LANES * g));
        group.halve = _mm256_load_si256(reinterpret_cast<const __m256i *>(halve + MONO8_LANES * g));
        group.extrapolate = lane_set(extrapolate, g);
        group.older = lane_set(older, g);
        for (int j = 0; j <= MAX_TERM; j++)
            group.lag[j] = lane_set(lag[j], g);
    }
    return l;
}

// The source of every lane of a register from its output vectors of the last steps, newest first,
// and the difference of the newest two.
template <int Depth>
[[gnu::always_inline]] inline __m256i mono8_source(const Mono8Group &g, const __m256i (&h)[Depth],
                                                   __m256i difference)
{
    __m256i older = h[1];
#pragma GCC unroll 8
    for (int j = 2; j < Depth; j++)
        older = choose(g.lag[j + 1], h[j], older);
    const __m256i base = choose(g.older, older, h[0]);
    return _mm256_add_epi32(base, _mm256_and_si256(g.extrapolate, _mm256_srav_epi32(difference, g.halve)));
}

// A register's newest outputs moved up one lane; lane 0 then holds its lane 7.
__m256i lanes_up(__m256i newest)
{
    return _mm256_permutevar8x32_epi32(newest, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
}

struct Mono8Output {
    __m256i value;
    __m256i difference; // the next step's: value - newest
};

// The outputs of one step of a register, as the AVX-512 form's wave_value: the weights of the
// moving lanes adapted by delta toward agreement of source and residual, not where either is 0,
// and the next difference from residual - newest, known early, so that nothing waits on the
// output but the next step.
template <bool Edge>
[[gnu::always_inline]] inline Mono8Output mono8_value(const Mono8Group &g, __m256i &weight, __m256i newest,
                                                      __m256i source, __m256i residual, LaneSet moving)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i product = _mm256_mullo_epi32(weight, source);
    const __m256i prediction = _mm256_srai_epi32(_mm256_add_epi32(product, _mm256_set1_epi32(512)), 10);
    const __m256i rise = _mm256_sub_epi32(residual, newest);
    const LaneSet still =
        _mm256_or_si256(_mm256_cmpeq_epi32(residual, zero), _mm256_cmpeq_epi32(source, zero));
    const __m256i differ = _mm256_srai_epi32(_mm256_xor_si256(source, residual), 31);
    const __m256i moved =
        _mm256_add_epi32(_mm256_sub_epi32(weight, differ), _mm256_xor_si256(g.delta, differ));
    const __m256i adapted = choose(still, weight, moved);
    weight = Edge ? choose(moving, adapted, weight) : adapted;
    return {_mm256_add_epi32(prediction, residual), _mm256_add_epi32(prediction, rise)};
}

__m256i mono8_magnitudes(__m256i v)
{
    return _mm256_abs_epi32(v);
}

template <int Groups> struct Mono8Registers {
    __m256i weight[Groups];
    __m256i peak;        // largest |output| of the active lanes
    __m256i weight_peak; // largest |weight|
};

// The passes that work on a sample at step s of a run of count samples (bit p: pass p, on sample
// s - p), and those that have not started and take the history the ring holds for them.
uint32_t mono8_active(int32_t n, int32_t count, int32_t s)
{
    const int32_t first = std::max(0, s - count + 1), last = std::min(n - 1, s);
    return ((2u << last) - 1) & ~((1u << first) - 1);
}

uint32_t mono8_waiting(int32_t n, int32_t s)
{
    return s + 1 >= n ? 0u : ((1u << n) - 1) & ~((2u << s) - 1);
}

// The largest lane of v, unsigned.
uint32_t mono8_largest(__m256i v)
{
    return peak_of(_mm_max_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// Steps from..to - 1 with the history in registers, taken from the ring before the first and
// given back after the last. Edge: steps at the edges of a run, where some lanes have no sample
// and the outputs are also put in the ring.
template <int Groups, int Depth, bool Edge>
void mono8_steps(const Mono8Lanes<Groups> &l, MonoWaveRing &ring, Mono8Registers<Groups> &r, int32_t *buffer,
                 int32_t count, int32_t from, int32_t to)
{
    __m256i h[Groups][Depth], difference[Groups], weight[Groups];
    for (int g = 0; g < Groups; g++) {
#pragma GCC unroll 8
        for (int j = 0; j < Depth; j++)
            h[g][j] = ring_vector(ring, from - 1 - j, g);
        difference[g] = _mm256_sub_epi32(h[g][0], h[g][1]);
        weight[g] = r.weight[g];
    }
    const int32_t n = l.count, back = n - 1;
    const int last_group = back / MONO8_LANES;
    const __m256i last_lane = _mm256_set1_epi32(back % MONO8_LANES);
    __m256i peak = r.peak, weight_peak = r.weight_peak;
    for (int32_t s = from; s < to; s++) {
        const uint32_t active = Edge ? mono8_active(n, count, s) : 0;
        const uint32_t waiting = Edge ? mono8_waiting(n, s) : 0;
        __m256i up[Groups], value[Groups];
        for (int g = 0; g < Groups; g++)
            up[g] = lanes_up(h[g][0]);
        for (int g = 0; g < Groups; g++) {
            const __m256i entering =
                g == 0 ? _mm256_set1_epi32(!Edge || s < count ? buffer[s] : 0) : up[g - 1];
            const __m256i residual = _mm256_blend_epi32(up[g], entering, 1);
            const LaneSet moving = Edge ? lane_set(active, g) : _mm256_setzero_si256();
            const Mono8Output out =
                mono8_value<Edge>(l.group[g], weight[g], h[g][0],
                                  mono8_source<Depth>(l.group[g], h[g], difference[g]), residual, moving);
            value[g] = out.value;
            if constexpr (Edge) {
                value[g] = choose(lane_set(waiting, g), ring_vector(ring, s, g), value[g]);
                put_ring_vector(ring, s, g, value[g]);
                difference[g] = _mm256_sub_epi32(value[g], h[g][0]);
                peak = _mm256_max_epu32(peak, _mm256_and_si256(moving, mono8_magnitudes(value[g])));
            } else {
                difference[g] = out.difference;
                peak = _mm256_max_epu32(peak, mono8_magnitudes(value[g]));
            }
            weight_peak = _mm256_max_epu32(weight_peak, _mm256_abs_epi32(weight[g]));
        }
        for (int g = 0; g < Groups; g++) {
#pragma GCC unroll 8
            for (int j = Depth - 1; j > 0; j--)
                h[g][j] = h[g][j - 1];
            h[g][0] = value[g];
        }
        if (!Edge || (s >= back && s - back < count))
            buffer[s - back] =
                _mm256_cvtsi256_si32(_mm256_permutevar8x32_epi32(value[last_group], last_lane));
    }
    for (int g = 0; g < Groups; g++) {
#pragma GCC unroll 8
        for (int j = 0; j < Depth; j++)
            put_ring_vector(ring, to - 1 - j, g, h[g][j]);
        r.weight[g] = weight[g];
    }
    r.peak = peak;
    r.weight_peak = weight_peak;
}

// The fused state after a run of count samples (see store_mono_run).
template <int Groups>
void store_mono8_run(FusedPasses &f, const MonoWaveRing &ring, const __m256i (&weight)[Groups], int32_t count)
{
    alignas(32) int32_t w[MAX_NTERMS] = {};
    for (int g = 0; g < Groups; g++)
        _mm256_store_si256(reinterpret_cast<__m256i *>(w + MONO8_LANES * g), weight[g]);
    store_mono_run(f, ring, w, count);
}

template <int Groups, int Depth>
bool mono8_run(FusedPasses &f, const Mono8Lanes<Groups> &l, MonoWaveRing &ring, int32_t *buffer,
               int32_t count, uint32_t history)
{
    alignas(32) int32_t w[MAX_NTERMS] = {};
    for (int32_t p = 0; p < f.count; p++)
        w[p] = f.pass[p].weight[0];
    Mono8Registers<Groups> r;
    r.peak = r.weight_peak = _mm256_setzero_si256();
    for (int g = 0; g < Groups; g++) {
        r.weight[g] = _mm256_load_si256(reinterpret_cast<const __m256i *>(w + MONO8_LANES * g));
        r.weight_peak = _mm256_max_epu32(r.weight_peak, _mm256_abs_epi32(r.weight[g]));
    }
    const int32_t n = l.count, steps = count + n - 1;
    // Steps that take every lane and leave MAX_TERM steps in memory before the drain.
    const int32_t from = n - 1, to = std::max(from, count - MAX_TERM);
    mono8_steps<Groups, Depth, true>(l, ring, r, buffer, count, 0, from);
    mono8_steps<Groups, Depth, false>(l, ring, r, buffer, count, from, to);
    mono8_steps<Groups, Depth, true>(l, ring, r, buffer, count, to, steps);
    const uint32_t peak = std::max(history, mono8_largest(r.peak));
    if (peak > narrow_bound(mono8_largest(r.weight_peak)))
        return false;
    store_mono8_run(f, ring, r.weight, count);
    return true;
}

// The runs by the registers the passes take and the output vectors their sources reach back.
template <int Groups>
using Mono8Run = bool (*)(FusedPasses &f, const Mono8Lanes<Groups> &l, MonoWaveRing &ring, int32_t *buffer,
                          int32_t count, uint32_t history);
template <int Groups>
constexpr Mono8Run<Groups> mono8_runs[] = {mono8_run<Groups, 2>, mono8_run<Groups, 3>, mono8_run<Groups, 4>,
                                           mono8_run<Groups, 5>, mono8_run<Groups, 6>, mono8_run<Groups, 7>,
                                           mono8_run<Groups, 8>};
static_assert(std::size(mono8_runs<1>) == MAX_TERM - 1, "a run for every reach");

// One run on the wavefront of as many registers as the passes take.
template <int Groups>
bool mono8_attempt(FusedPasses &f, MonoWaveRing &ring, int32_t *buffer, int32_t count, uint32_t history)
{
    const Mono8Lanes<Groups> l = mono8_lanes<Groups>(f);
    return mono8_runs<Groups>[l.depth - 2](f, l, ring, buffer, count, history);
}

// Every mono pass over the call's samples, in runs of equal length up to MONO8_RUN: each on the
// wavefront when its history is well within the bound of its starting weights, else, or when the
// guard fails, on the exact passes.
void wavefront_mono_avx2(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (num_terms < MONO8_MIN_PASSES || count < MONO8_MIN_CALL ||
        int64_t{count} * (num_terms - MONO8_MIN_PASSES + 1) < MONO8_MIN_WORK) {
        fused_mono(passes, num_terms, buffer, count);
        return;
    }
    FusedPasses f;
    load_mono(f, passes, num_terms);
    mono_wave_runs<MONO8_RUN>(
        f, buffer, count, [&](MonoWaveRing &ring, int32_t *run, int32_t n, uint32_t history) {
            return num_terms <= MONO8_LANES ? mono8_attempt<1>(f, ring, run, n, history)
                                            : mono8_attempt<2>(f, ring, run, n, history);
        });
    store_passes(f, passes, 1);
}

} // namespace
