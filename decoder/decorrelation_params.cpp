// Readers of the decorrelation parameters: the terms and adaptation steps, the initial
// weights and the initial history samples of the passes. Each fills the pass table from
// its end: a payload's first entry belongs to the pass applied last.
#include "decorrelation_shared.h"
#include "wavpack.h"

namespace {

// A term byte holds term + 5 in its low five bits and delta above them.
constexpr int TERM_BIAS = 5;
constexpr int DELTA_LSB = 5;

bool is_valid_term(int term)
{
    return is_cross(term) || is_lag(term) || is_extrapolation(term);
}

bool is_mono(const WavpackStream *wps)
{
    return wps->header.flags & MONO_FLAG;
}

// A stored history sample: a signed 16-bit little-endian logarithm.
int32_t read_sample(const unsigned char *p)
{
    return exp2s(static_cast<int16_t>(p[0] | p[1] << 8));
}

// Payload bytes holding the history of a pass.
int32_t history_bytes(int term, bool mono)
{
    if (is_extrapolation(term))
        return mono ? 4 : 8;
    if (term < 0)
        return 4;
    return (mono ? 2 : 4) * term;
}

// The history of one pass, from the history_bytes(term) bytes at p.
void read_history(DecorrPass *dpp, const unsigned char *p, bool mono)
{
    if (is_extrapolation(dpp->term)) {
        dpp->samples_A[0] = read_sample(p);
        dpp->samples_A[1] = read_sample(p + 2);
        if (!mono) {
            dpp->samples_B[0] = read_sample(p + 4);
            dpp->samples_B[1] = read_sample(p + 6);
        }
    } else if (dpp->term < 0) {
        dpp->samples_A[0] = read_sample(p);
        dpp->samples_B[0] = read_sample(p + 2);
    } else {
        for (int i = 0; i < dpp->term; ++i) {
            dpp->samples_A[i] = read_sample(p);
            p += 2;
            if (!mono) {
                dpp->samples_B[i] = read_sample(p);
                p += 2;
            }
        }
    }
}

} // namespace

int restore_weight(signed char weight)
{
    int result = weight * 8;
    if (result > 0)
        result += (result + 64) >> 7;
    return result;
}

// A zero size with ID_ODD_SIZE (length -1) is rejected like any other bad terms payload.
int read_decorr_terms(WavpackStream *wps, WavpackMetadata *wpmd)
{
    int32_t n = wpmd->byte_length;
    if (n < 0 || n > MAX_NTERMS)
        return 0;

    wps->num_terms = n;
    for (int32_t i = 0; i < n; ++i) {
        DecorrPass *dpp = &wps->decorr_passes[n - 1 - i];
        unsigned char byte = wpmd->data[i];
        dpp->term = static_cast<int16_t>((byte & 0x1F) - TERM_BIAS);
        dpp->delta = static_cast<int16_t>(byte >> DELTA_LSB);
        if (!is_valid_term(dpp->term))
            return 0;
    }
    return 1;
}

// Stereo weights come in pairs; an odd last byte is ignored.
int read_decorr_weights(WavpackStream *wps, WavpackMetadata *wpmd)
{
    bool mono = is_mono(wps);
    int32_t w = mono ? wpmd->byte_length : wpmd->byte_length / 2;
    if (w > wps->num_terms)
        return 0;

    for (int32_t i = 0; i < wps->num_terms; ++i)
        wps->decorr_passes[i].weight_A = wps->decorr_passes[i].weight_B = 0;

    const unsigned char *p = wpmd->data;
    for (int32_t j = 0; j < w; ++j) {
        DecorrPass *dpp = &wps->decorr_passes[wps->num_terms - 1 - j];
        dpp->weight_A = static_cast<int16_t>(restore_weight(static_cast<signed char>(*p++)));
        if (!mono)
            dpp->weight_B = static_cast<int16_t>(restore_weight(static_cast<signed char>(*p++)));
    }
    return 1;
}

// The payload must end exactly where the last history it reaches ends. One too large for
// memory is rejected unread.
int read_decorr_samples(WavpackStream *wps, WavpackMetadata *wpmd)
{
    bool mono = is_mono(wps);
    for (int32_t i = 0; i < wps->num_terms; ++i) {
        DecorrPass *dpp = &wps->decorr_passes[i];
        for (int k = 0; k < MAX_TERM; ++k)
            dpp->samples_A[k] = dpp->samples_B[k] = 0;
    }

    const int32_t end = wpmd->byte_length;
    if (end > READ_BUFFER_SIZE)
        return 0;

    // Hybrid streams of version 0x402 put one unused value per channel in front of the histories.
    int32_t position = 0;
    if (wps->header.version == 0x402 && (wps->header.flags & HYBRID_FLAG))
        position = mono ? 2 : 4;

    for (int32_t i = wps->num_terms - 1; i >= 0 && position < end; --i) {
        DecorrPass *dpp = &wps->decorr_passes[i];
        int32_t size = history_bytes(dpp->term, mono);
        if (size > end - position)
            return 0;
        read_history(dpp, wpmd->data + position, mono);
        position += size;
    }
    return position == end;
}
