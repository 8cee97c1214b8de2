// The decorrelation passes: each undoes one adaptive prediction filter in place.
//
// Sample arithmetic wraps modulo 2^32, so it is done on uint32_t and converted back;
// right shifts of int32_t are arithmetic. Weights and delta live in locals for the whole
// call and are written back once, as their low 16 bits.
//
// Terms 17, 18 and -1..-3 carry the few outputs their sources need in locals. Terms 1..8 read
// their sources from the buffer, the continuation all the way; a full pass reads the record's
// ring for the first frames only, where the sources lie before the buffer.
//
// Checker: tests/engine/decorrelation_test.cpp runs every routine against the plain model of
// tests/support/engine/decorrelation_model.cpp on random records, whole records compared.
#include <cstddef>

#include "decorrelation_shared.h"
#include "wavpack.h"

namespace {

// Terms 1..8: the source is the same channel's value `back` values before (0: the residual
// itself). Two frames per round, counted down, as in the extrapolation loop. The look-back is a run-time
// value on purpose: with a constant one the compiler carries the last outputs in registers, which costs more
// than loading them.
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

// The ring path (any term other than 17, 18 and the stereo -1..-3) reads the value ring_lag
// frames back. Frames before the buffer are the ring's slots in order, so the first frames read
// the record and the rest read the buffer.
template <int Channels> void ring_pass(DecorrPass *dpp, int32_t *buffer, int32_t count, Weights &weights)
{
    const int32_t lag = ring_lag(dpp->term);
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

void decorr_stereo_passes_scalar(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    for (int32_t i = 0; i < num_terms; i++) {
        if (count < STEREO_CONT_MIN) {
            decorr_pass_stereo(&passes[i], buffer, count);
        } else {
            decorr_pass_stereo(&passes[i], buffer, STEREO_CONT_START);
            decorr_pass_stereo_cont(&passes[i], buffer + 2 * STEREO_CONT_START, count - STEREO_CONT_START);
        }
    }
}

void decorr_mono_passes_scalar(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count)
{
    for (int32_t i = 0; i < num_terms; i++)
        decorr_pass_mono(&passes[i], buffer, count);
}
