// The decorrelation passes: each undoes one adaptive prediction filter in place.
//
// Sample arithmetic wraps modulo 2^32, so it is done on uint32_t and converted back;
// right shifts of int32_t are arithmetic. Weights and delta live in locals for the whole
// call and are written back once, as their low 16 bits.
#include "wavpack.h"

namespace {

constexpr int32_t WEIGHT_LIMIT = 1024;

int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }

int32_t add(int32_t a, int32_t b) { return wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// The prediction weight × source / 1024, rounded. Sources outside the 16-bit range are
// split into halves so that the product of a weight within ±1024 cannot overflow.
inline int32_t apply_weight(int32_t weight, int32_t source)
{
    const uint32_t w = static_cast<uint32_t>(weight);
    const uint32_t s = static_cast<uint32_t>(source);
    if (source >= -32768 && source <= 32767)
        return wrap(w * s + 512) >> 10;
    const int32_t low = wrap((s & 0xFFFFu) * w) >> 9;
    const uint32_t high = static_cast<uint32_t>(wrap(s & 0xFFFF0000u) >> 9) * w;
    return wrap(static_cast<uint32_t>(low) + high + 1) >> 1;
}

// Positive terms: the weight moves by delta toward agreement of source and residual, unbounded.
inline int32_t update_weight(int32_t weight, int32_t delta, int32_t source, int32_t residual)
{
    if (source == 0 || residual == 0)
        return weight;
    const uint32_t w = static_cast<uint32_t>(weight);
    const uint32_t d = static_cast<uint32_t>(delta);
    return wrap((source ^ residual) < 0 ? w - d : w + d);
}

// Negative terms: as above, but a move never ends beyond ±1024. The weight starts as a 16-bit
// value and every move ends within [-1024, 32767], so int32_t cannot overflow here.
inline int32_t update_weight_clip(int32_t weight, int32_t delta, int32_t source, int32_t residual)
{
    if (source == 0 || residual == 0)
        return weight;
    if ((source ^ residual) < 0) {
        weight -= delta;
        return weight < -WEIGHT_LIMIT ? -WEIGHT_LIMIT : weight;
    }
    weight += delta;
    return weight > WEIGHT_LIMIT ? WEIGHT_LIMIT : weight;
}

// The extrapolations of terms 17 (2a - b) and 18 ((3a - b) >> 1) from the newer value a
// and the older value b; chosen at compile time so each term's loop has no branch on it.
template <int Term>
inline int32_t extrapolate(int32_t newer, int32_t older)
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

// The ring of terms 1..8 (and every other term of the ring path, which reads slot m and writes
// slot k = term & 7): local copies of the history, realigned once on the way back so that
// slot m becomes slot 0.
void store_ring(int32_t *samples, const int32_t *ring, int m)
{
    for (int j = 0; j < MAX_TERM; j++)
        samples[j] = ring[(m + j) & 7];
}

void store_weights(DecorrPass *dpp, int32_t weight_A, int32_t weight_B)
{
    dpp->weight_A = static_cast<int16_t>(weight_A);
    dpp->weight_B = static_cast<int16_t>(weight_B);
}

// Terms 17 and 18. The weights are copied into locals for the loop, as the buffer could
// otherwise alias them.
template <int Term>
void extrapolation_pass_stereo(DecorrPass *dpp, int32_t *buffer, int32_t *end, int32_t delta,
                               int32_t &weight_A, int32_t &weight_B)
{
    int32_t wA = weight_A, wB = weight_B;
    int32_t a0 = dpp->samples_A[0], a1 = dpp->samples_A[1];
    int32_t b0 = dpp->samples_B[0], b1 = dpp->samples_B[1];
    for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
        int32_t source = extrapolate<Term>(a0, a1);
        a1 = a0;
        a0 = bptr[0] = predict(wA, delta, source, bptr[0]);
        source = extrapolate<Term>(b0, b1);
        b1 = b0;
        b0 = bptr[1] = predict(wB, delta, source, bptr[1]);
    }
    weight_A = wA;
    weight_B = wB;
    dpp->samples_A[0] = a0;
    dpp->samples_A[1] = a1;
    dpp->samples_B[0] = b0;
    dpp->samples_B[1] = b1;
}

template <int Term>
void extrapolation_pass_stereo_cont(int32_t *buffer, int32_t *end, int32_t delta, int32_t &weight_A,
                                    int32_t &weight_B)
{
    int32_t wA = weight_A, wB = weight_B;
    for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
        bptr[0] = predict(wA, delta, extrapolate<Term>(bptr[-2], bptr[-4]), bptr[0]);
        bptr[1] = predict(wB, delta, extrapolate<Term>(bptr[-1], bptr[-3]), bptr[1]);
    }
    weight_A = wA;
    weight_B = wB;
}

template <int Term>
void extrapolation_pass_mono(DecorrPass *dpp, int32_t *buffer, int32_t *end, int32_t delta,
                             int32_t &weight_A)
{
    int32_t wA = weight_A;
    int32_t a0 = dpp->samples_A[0], a1 = dpp->samples_A[1];
    for (int32_t *bptr = buffer; bptr < end; bptr++) {
        const int32_t source = extrapolate<Term>(a0, a1);
        a1 = a0;
        a0 = *bptr = predict(wA, delta, source, *bptr);
    }
    weight_A = wA;
    dpp->samples_A[0] = a0;
    dpp->samples_A[1] = a1;
}

} // namespace

void decorr_pass_stereo(DecorrPass *dpp, int32_t *buffer, int32_t count)
{
    const int32_t delta = dpp->delta;
    int32_t weight_A = dpp->weight_A;
    int32_t weight_B = dpp->weight_B;
    int32_t *const end = buffer + 2 * static_cast<int64_t>(count);

    switch (dpp->term) {
    case 17:
        extrapolation_pass_stereo<17>(dpp, buffer, end, delta, weight_A, weight_B);
        break;
    case 18:
        extrapolation_pass_stereo<18>(dpp, buffer, end, delta, weight_A, weight_B);
        break;
    case -1: {
        int32_t a0 = dpp->samples_A[0];
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            const int32_t left = predict_clip(weight_A, delta, a0, bptr[0]);
            a0 = predict_clip(weight_B, delta, left, bptr[1]);
            bptr[0] = left;
            bptr[1] = a0;
        }
        dpp->samples_A[0] = a0;
        break;
    }
    case -2: {
        int32_t b0 = dpp->samples_B[0];
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            const int32_t right = predict_clip(weight_B, delta, b0, bptr[1]);
            b0 = predict_clip(weight_A, delta, right, bptr[0]);
            bptr[0] = b0;
            bptr[1] = right;
        }
        dpp->samples_B[0] = b0;
        break;
    }
    case -3: {
        int32_t a0 = dpp->samples_A[0], b0 = dpp->samples_B[0];
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            const int32_t left = predict_clip(weight_A, delta, a0, bptr[0]);
            const int32_t right = predict_clip(weight_B, delta, b0, bptr[1]);
            b0 = bptr[0] = left;
            a0 = bptr[1] = right;
        }
        dpp->samples_A[0] = a0;
        dpp->samples_B[0] = b0;
        break;
    }
    default: {
        int32_t ring_A[MAX_TERM], ring_B[MAX_TERM];
        for (int j = 0; j < MAX_TERM; j++) {
            ring_A[j] = dpp->samples_A[j];
            ring_B[j] = dpp->samples_B[j];
        }
        int m = 0, k = dpp->term & 7;
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            ring_A[k] = bptr[0] = predict(weight_A, delta, ring_A[m], bptr[0]);
            ring_B[k] = bptr[1] = predict(weight_B, delta, ring_B[m], bptr[1]);
            m = (m + 1) & 7;
            k = (k + 1) & 7;
        }
        store_ring(dpp->samples_A, ring_A, m);
        store_ring(dpp->samples_B, ring_B, m);
        break;
    }
    }

    store_weights(dpp, weight_A, weight_B);
}

// The 8 frames before buffer hold this pass's output, so the sources are read straight from
// the buffer and the history is reloaded from its last frames at the end. Terms other than
// 17, 18 and -1..-3 are 0..8: the source is x(f - term).
void decorr_pass_stereo_cont(DecorrPass *dpp, int32_t *buffer, int32_t count)
{
    const int32_t delta = dpp->delta;
    int32_t weight_A = dpp->weight_A;
    int32_t weight_B = dpp->weight_B;
    const int term = dpp->term;
    int32_t *const end = buffer + 2 * static_cast<int64_t>(count);

    switch (term) {
    case 17:
        extrapolation_pass_stereo_cont<17>(buffer, end, delta, weight_A, weight_B);
        break;
    case 18:
        extrapolation_pass_stereo_cont<18>(buffer, end, delta, weight_A, weight_B);
        break;
    case -1:
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            bptr[0] = predict_clip(weight_A, delta, bptr[-1], bptr[0]);
            bptr[1] = predict_clip(weight_B, delta, bptr[0], bptr[1]);
        }
        break;
    case -2:
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            bptr[1] = predict_clip(weight_B, delta, bptr[-2], bptr[1]);
            bptr[0] = predict_clip(weight_A, delta, bptr[1], bptr[0]);
        }
        break;
    case -3:
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            const int32_t left = predict_clip(weight_A, delta, bptr[-1], bptr[0]);
            bptr[1] = predict_clip(weight_B, delta, bptr[-2], bptr[1]);
            bptr[0] = left;
        }
        break;
    default: {
        const int64_t back = 2 * static_cast<int64_t>(term);
        for (int32_t *bptr = buffer; bptr < end; bptr += 2) {
            bptr[0] = predict(weight_A, delta, bptr[-back], bptr[0]);
            bptr[1] = predict(weight_B, delta, bptr[1 - back], bptr[1]);
        }
        break;
    }
    }

    switch (term) {
    case 17:
    case 18:
        dpp->samples_A[0] = end[-2];
        dpp->samples_A[1] = end[-4];
        dpp->samples_B[0] = end[-1];
        dpp->samples_B[1] = end[-3];
        break;
    case -1:
        dpp->samples_A[0] = end[-1];
        break;
    case -2:
        dpp->samples_B[0] = end[-2];
        break;
    case -3:
        dpp->samples_A[0] = end[-1];
        dpp->samples_B[0] = end[-2];
        break;
    default:
        for (int i = 0; i < MAX_TERM; i++) {
            dpp->samples_A[(term - 1 - i) & 7] = end[-2 - 2 * i];
            dpp->samples_B[(term - 1 - i) & 7] = end[-1 - 2 * i];
        }
        break;
    }

    store_weights(dpp, weight_A, weight_B);
}

void decorr_pass_mono(DecorrPass *dpp, int32_t *buffer, int32_t count)
{
    const int32_t delta = dpp->delta;
    int32_t weight_A = dpp->weight_A;
    int32_t *const end = buffer + count;

    if (dpp->term == 17) {
        extrapolation_pass_mono<17>(dpp, buffer, end, delta, weight_A);
    } else if (dpp->term == 18) {
        extrapolation_pass_mono<18>(dpp, buffer, end, delta, weight_A);
    } else {
        // A negative term of a mono block lands here too, acting as term 8 + term.
        int32_t ring[MAX_TERM];
        for (int j = 0; j < MAX_TERM; j++)
            ring[j] = dpp->samples_A[j];
        int m = 0, k = dpp->term & 7;
        for (int32_t *bptr = buffer; bptr < end; bptr++) {
            ring[k] = *bptr = predict(weight_A, delta, ring[m], *bptr);
            m = (m + 1) & 7;
            k = (k + 1) & 7;
        }
        store_ring(dpp->samples_A, ring, m);
    }

    dpp->weight_A = static_cast<int16_t>(weight_A);
}
