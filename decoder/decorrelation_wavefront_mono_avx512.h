// Mono decorrelation passes as a wavefront across the 16 lanes of one AVX-512 register: lane p
// holds pass p, and at step s pass p works on sample s - p. Its residual is what pass p - 1 gave
// at step s - 1 (the register moved up one lane, the next residual entering lane 0), and the
// last pass's lane gives the finished sample s - n + 1 of n passes. One step thus runs every pass
// once, in parallel: each lane's chain from its own previous output (terms 17, 18 and lag 1), not
// the number of passes, bounds the speed. Lanes past the last pass have weight and delta 0 and
// pass their residual on unchanged.
//
// A lane's sources are its own outputs of earlier steps: the last MAX_TERM output vectors, kept in
// registers (newest first), give lane p its output 1..8 steps back, which is pass p's output 1..8
// samples back. Terms 17 and 18 extrapolate from the newest two; a lag pass takes the one its
// lag back, picked per lane by masks.
//
// The edges of a run meet a ring of output vectors by step in memory. Before the first step it
// holds, for each lane that has not started yet, the history from the pass record (what the
// lane's output at that step would have been), so that a lane finds its history where its own
// outputs will be; during the fill those lanes take it as their output and their weights stay.
// The fill, the last MAX_TERM steps before the drain and the drain also put their outputs there,
// so that each lane's last outputs are found at its own steps when the run ends.
//
// The product is the low 32 bits (vpmulld) as in the narrow stereo lanes: the defined prediction
// while the sources stay within what the weights allow (narrow_bound), and term 18's
// a + ((a - b) >> 1) equals (3a - b) >> 1 while the outputs stay below 2^28, which the bound also
// keeps. A run keeps the largest |output| of its active lanes and the largest |weight| it used;
// every source of a step is an output (or history) or an extrapolation of two, at most 3 times
// the largest |output|. So when the largest |output| and |history| lie within narrow_bound of the
// largest |weight|, every source the run met was within it, every product was exact, and by
// induction over the steps every output and weight is the plain passes' own. Otherwise the run is
// done again from a copy of its residuals by the exact passes. A run covers at most
// WAVE_RUN samples, which bounds the copy.
//
// On the processor measured, a simple vector operation takes 2 cycles, a masked one 3 and vpmulld
// 3, so a lane's chain from one output to the next, some 14 operations' latency, is about 16
// cycles: the bound of a step, whatever the number of passes (the passes benchmark: about 17
// cycles per sample for 5 passes and for 16).
//
// Included by the source file built for AVX-512; everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "decorrelation_sse.h"

namespace {

constexpr int WAVE_LANES = 16;
static_assert(WAVE_LANES >= MAX_NTERMS, "a lane for every pass");
// Samples of one run at most: the copy kept for a redo. Each run fills and drains the wavefront
// (about 2 n + MAX_TERM steps with masks and the ring), so longer runs pay that less often.
constexpr int32_t WAVE_RUN = 1024;
static_assert(WAVE_LANES == MAX_NTERMS, "the ring's rows are registers");
// The wavefront's step costs about the same for any number of passes (the latency of one lane's
// chain, some 16 cycles), the exact fused passes' about 5 cycles per pass, and a run's fill and
// drain about as much as 2 n + MAX_TERM steps. So the wavefront pays from 4 passes on, and then
// for calls of at least 64 / (n - 3) samples, and never below 16 (measured with the passes
// benchmark: from 64 samples for 4 passes, 40 for 5, 16 for 16).
constexpr int32_t WAVE_MIN_PASSES = 4;
constexpr int32_t WAVE_MIN_CALL = 16;
constexpr int32_t WAVE_MIN_WORK = 64;

// The lanes of the passes: which term each runs and the constants of its step.
struct WaveLanes {
    __m512i delta;
    __m512i halve;               // the shift of the difference: 1 for term 18, else 0
    __mmask16 extrapolate;       // terms 17 and 18
    __mmask16 older;             // sources from an older output: lags 2..8
    __mmask16 lag[MAX_TERM + 1]; // lanes whose lag is 2..8
    int32_t count;               // passes
    int depth;                   // output vectors a source reaches back: the longest lag, at least 2
};

__m512i ring_vector(const MonoWaveRing &ring, int32_t step)
{
    return _mm512_load_si512(ring.step[step & MONO_WAVE_RING_MASK]);
}

void put_ring_vector(MonoWaveRing &ring, int32_t step, __m512i v)
{
    _mm512_store_si512(ring.step[step & MONO_WAVE_RING_MASK], v);
}

WaveLanes wave_lanes(const FusedPasses &f)
{
    WaveLanes l{};
    alignas(64) int32_t delta[WAVE_LANES] = {}, halve[WAVE_LANES] = {};
    l.count = f.count;
    l.depth = 2;
    for (int32_t p = 0; p < f.count; p++) {
        const PassLanes &pass = f.pass[p];
        const auto lane = static_cast<__mmask16>(1u << p);
        delta[p] = pass.delta[0];
        if (pass.kind == PassKind::lag && pass.lag >= 2) {
            l.lag[pass.lag] |= lane;
            l.older |= lane;
            l.depth = std::max(l.depth, static_cast<int>(pass.lag));
            continue;
        }
        if (extrapolates(pass.kind))
            l.extrapolate |= lane;
        halve[p] = pass.kind == PassKind::extrapolate18;
    }
    l.delta = _mm512_load_si512(delta);
    l.halve = _mm512_load_si512(halve);
    return l;
}

// Terms 17 and 18 extrapolate from the difference of their newest two outputs.
__m512i wave_difference(__m512i newest, __m512i older)
{
    return _mm512_sub_epi32(newest, older);
}

// The source of every lane from the output vectors of the last steps, newest first, and the
// difference of the newest two.
template <int Depth>
[[gnu::always_inline]] inline __m512i wave_source(const WaveLanes &l, const __m512i (&h)[Depth],
                                                  __m512i difference)
{
    __m512i older = h[1];
#pragma GCC unroll 8
    for (int j = 2; j < Depth; j++)
        older = _mm512_mask_mov_epi32(older, l.lag[j + 1], h[j]);
    const __m512i base = _mm512_mask_mov_epi32(h[0], l.older, older);
    return _mm512_mask_add_epi32(base, l.extrapolate, base, _mm512_srav_epi32(difference, l.halve));
}

// The residual of every lane: the previous step's outputs one lane up, and the next residual.
__m512i wave_residual(__m512i newest, int32_t residual)
{
    return _mm512_alignr_epi32(newest, _mm512_set1_epi32(residual), WAVE_LANES - 1);
}

struct WaveOutput {
    __m512i value;
    __m512i difference; // the next step's: value - newest
};

// The outputs of one step from the sources, the residuals and the newest outputs, and the
// weights of the moving lanes adapted as the plain passes do: by delta toward agreement of
// source and residual, not when either is 0. Each lane's chain from its newest output to the
// next is the longest path of a step, so nothing else waits on it: the next difference adds the
// prediction to residual - newest, known early, rather than waiting for the output, and the
// weight moves by delta with its sign flipped (w + 1 + ~delta = w - delta) where the signs
// differ, as a shift and two operations instead of a mask.
[[gnu::always_inline]] inline WaveOutput wave_value(const WaveLanes &l, __m512i &weight, __m512i newest,
                                                    __m512i source, __m512i residual, __mmask16 moving)
{
    const __m512i product = _mm512_mullo_epi32(weight, source);
    const __m512i prediction = _mm512_srai_epi32(_mm512_add_epi32(product, _mm512_set1_epi32(512)), 10);
    const __m512i rise = _mm512_sub_epi32(residual, newest);
    const __mmask16 both =
        _mm512_mask_test_epi32_mask(_mm512_mask_test_epi32_mask(moving, residual, residual), source, source);
    const __m512i differ = _mm512_srai_epi32(_mm512_xor_si512(source, residual), 31);
    weight = _mm512_mask_add_epi32(weight, both, _mm512_sub_epi32(weight, differ),
                                   _mm512_xor_si512(l.delta, differ));
    return {_mm512_add_epi32(prediction, residual), _mm512_add_epi32(prediction, rise)};
}

// The largest |weight| so far, before and after each step.
__m512i fold_weight(__m512i top, __m512i weight)
{
    return _mm512_max_epu32(top, _mm512_abs_epi32(weight));
}

struct WaveRegisters {
    __m512i weight;
    __m512i peak;        // largest |output| of the active lanes
    __m512i weight_peak; // largest |weight|
};

// The lanes that work on a sample at step s of a run of count samples: pass p works on sample
// s - p. At the edges of a run the others do not move their weights or count for the guard.
__mmask16 active_lanes(int32_t n, int32_t count, int32_t s)
{
    const int32_t first = std::max(0, s - count + 1), last = std::min(n - 1, s);
    return static_cast<__mmask16>(((2u << last) - 1) & ~((1u << first) - 1));
}

// The lanes that have not started at step s: they take the history the ring holds for them.
__mmask16 waiting_lanes(int32_t n, int32_t s)
{
    return static_cast<__mmask16>(s + 1 >= n ? 0u : ((1u << n) - 1) & ~((2u << s) - 1));
}

// Steps from..to - 1 with the history in registers, taken from the ring before the first and
// given back after the last. Edge: steps at the edges of a run, where some lanes have no sample
// (see active_lanes, waiting_lanes) and the outputs are also put in the ring.
template <int Depth, bool Edge>
void wave_steps(const WaveLanes &l, MonoWaveRing &ring, WaveRegisters &r, int32_t *buffer, int32_t count,
                int32_t from, int32_t to)
{
    __m512i h[Depth];
#pragma GCC unroll 8
    for (int j = 0; j < Depth; j++)
        h[j] = ring_vector(ring, from - 1 - j);
    const int32_t n = l.count, back = n - 1;
    const __m512i last = _mm512_set1_epi32(back);
    __m512i weight = r.weight, peak = r.peak, weight_peak = r.weight_peak;
    __m512i difference = wave_difference(h[0], h[1]);
    for (int32_t s = from; s < to; s++) {
        const __m512i residual = wave_residual(h[0], !Edge || s < count ? buffer[s] : 0);
        const __mmask16 active = Edge ? active_lanes(n, count, s) : 0xFFFF;
        const WaveOutput out =
            wave_value(l, weight, h[0], wave_source<Depth>(l, h, difference), residual, active);
        __m512i value = out.value;
        if constexpr (Edge) {
            value = _mm512_mask_mov_epi32(value, waiting_lanes(n, s), ring_vector(ring, s));
            put_ring_vector(ring, s, value);
            difference = wave_difference(value, h[0]);
            peak = _mm512_mask_max_epu32(peak, active, peak, _mm512_abs_epi32(value));
        } else {
            difference = out.difference;
            peak = _mm512_max_epu32(peak, _mm512_abs_epi32(value));
        }
#pragma GCC unroll 8
        for (int j = Depth - 1; j > 0; j--)
            h[j] = h[j - 1];
        h[0] = value;
        weight_peak = fold_weight(weight_peak, weight);
        if (!Edge || (s >= back && s - back < count))
            buffer[s - back] =
                _mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_permutexvar_epi32(last, value)));
    }
#pragma GCC unroll 8
    for (int j = 0; j < Depth; j++)
        put_ring_vector(ring, to - 1 - j, h[j]);
    r.weight = weight;
    r.peak = peak;
    r.weight_peak = weight_peak;
}

uint32_t largest_lane(__m512i v)
{
    return static_cast<uint32_t>(_mm512_reduce_max_epu32(v));
}

// The fused state after a run of count samples (see store_mono_run).
void store_run(FusedPasses &f, const MonoWaveRing &ring, __m512i weight, int32_t count)
{
    alignas(64) int32_t w[WAVE_LANES];
    _mm512_store_si512(w, weight);
    store_mono_run(f, ring, w, count);
}

template <int Depth>
bool wave_run(FusedPasses &f, const WaveLanes &l, MonoWaveRing &ring, int32_t *buffer, int32_t count,
              uint32_t history)
{
    alignas(64) int32_t w[WAVE_LANES] = {};
    for (int32_t p = 0; p < f.count; p++)
        w[p] = f.pass[p].weight[0];
    WaveRegisters r{_mm512_load_si512(w), _mm512_setzero_si512(), _mm512_setzero_si512()};
    r.weight_peak = fold_weight(r.weight_peak, r.weight);
    const int32_t n = l.count, steps = count + n - 1;
    // Steps that take every lane and leave MAX_TERM steps in memory before the drain.
    const int32_t from = n - 1, to = std::max(from, count - MAX_TERM);
    wave_steps<Depth, true>(l, ring, r, buffer, count, 0, from);
    wave_steps<Depth, false>(l, ring, r, buffer, count, from, to);
    wave_steps<Depth, true>(l, ring, r, buffer, count, to, steps);
    const uint32_t peak = std::max(history, largest_lane(r.peak));
    if (peak > narrow_bound(largest_lane(r.weight_peak)))
        return false;
    store_run(f, ring, r.weight, count);
    return true;
}

// The runs by the number of output vectors their sources reach back, from 2.
using WaveRun = bool (*)(FusedPasses &f, const WaveLanes &l, MonoWaveRing &ring, int32_t *buffer,
                         int32_t count, uint32_t history);
constexpr WaveRun wave_runs[] = {wave_run<2>, wave_run<3>, wave_run<4>, wave_run<5>,
                                 wave_run<6>, wave_run<7>, wave_run<8>};
static_assert(std::size(wave_runs) == MAX_TERM - 1, "a run for every reach");

// Every mono pass over the call's samples, in runs of equal length up to WAVE_RUN: each on the
// wavefront when its history is well within the bound of its starting weights, else, or when the
// guard fails, on the exact passes.
void wavefront_mono(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    if (num_terms < WAVE_MIN_PASSES || count < WAVE_MIN_CALL ||
        int64_t{count} * (num_terms - WAVE_MIN_PASSES + 1) < WAVE_MIN_WORK) {
        fused_mono(passes, num_terms, buffer, count);
        return;
    }
    FusedPasses f;
    load_mono(f, passes, num_terms);
    mono_wave_runs<WAVE_RUN>(f, buffer, count,
                             [&](MonoWaveRing &ring, int32_t *run, int32_t n, uint32_t history) {
                                 const WaveLanes l = wave_lanes(f);
                                 return wave_runs[l.depth - 2](f, l, ring, run, n, history);
                             });
    store_passes(f, passes, 1);
}

} // namespace
