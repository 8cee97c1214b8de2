// Readers of the residual decoder's initial state (medians, hybrid bit rate), of how 32-bit
// integer and float samples are rebuilt, and of the stream's channel count and
// configuration bits.
#include "wavpack.h"

namespace {

constexpr int32_t INT32_INFO_BYTES = 4;
constexpr int32_t FLOAT_INFO_BYTES = 4;
constexpr int32_t CHANNEL_INFO_MAX_BYTES = 5;
constexpr int32_t CONFIG_BYTES = 3;

bool is_mono(const WavpackStream *wps)
{
    return wps->header.flags & MONO_FLAG;
}

uint32_t get_u16(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

int32_t get_s16(const unsigned char *p)
{
    return static_cast<int16_t>(get_u16(p));
}

bool is_absent(const WavpackMetadata *wpmd)
{
    return !wpmd->data;
}

} // namespace

int read_entropy_vars(WavpackStream *wps, WavpackMetadata *wpmd)
{
    int channels = is_mono(wps) ? 1 : 2;
    if (wpmd->byte_length != 6 * channels)
        return 0;

    const unsigned char *p = wpmd->data;
    for (int ch = 0; ch < channels; ++ch)
        for (int k = 0; k < 3; ++k, p += 2)
            wps->entropy.median[k][ch] = static_cast<uint32_t>(exp2s(static_cast<int32_t>(get_u16(p))));
    return 1;
}

// The fields before the deltas are taken whatever the payload's length: a short payload
// lends them from the bytes behind it in read_buffer. Only an absent payload is refused.
int read_hybrid_profile(WavpackStream *wps, WavpackMetadata *wpmd)
{
    if (is_absent(wpmd))
        return 0;

    EntropyState *entropy = &wps->entropy;
    int channels = is_mono(wps) ? 1 : 2;
    const unsigned char *p = wpmd->data;
    const int32_t end = wpmd->byte_length;
    int32_t position = 0;

    if (wps->header.flags & HYBRID_BITRATE)
        for (int ch = 0; ch < channels; ++ch, position += 2)
            entropy->slow_level[ch] =
                static_cast<uint32_t>(exp2s(static_cast<int32_t>(get_u16(p + position))));

    for (int ch = 0; ch < channels; ++ch, position += 2)
        entropy->bitrate_acc[ch] = get_u16(p + position) << 16;

    if (position >= end) {
        entropy->bitrate_delta[0] = entropy->bitrate_delta[1] = 0;
        return 1;
    }

    for (int ch = 0; ch < channels; ++ch, position += 2)
        entropy->bitrate_delta[ch] = exp2s(get_s16(p + position));
    return position < end ? 0 : 1;
}

int read_int32_info(WavpackStream *wps, WavpackMetadata *wpmd)
{
    if (wpmd->byte_length != INT32_INFO_BYTES)
        return 0;
    const unsigned char *p = wpmd->data;
    wps->int32_sent_bits = p[0];
    wps->int32_zeros = p[1];
    wps->int32_ones = p[2];
    wps->int32_dups = p[3];
    return 1;
}

int read_float_info(WavpackStream *wps, WavpackMetadata *wpmd)
{
    if (wpmd->byte_length != FLOAT_INFO_BYTES)
        return 0;
    const unsigned char *p = wpmd->data;
    wps->float_flags = p[0];
    wps->float_shift = p[1];
    wps->float_max_exp = p[2];
    wps->float_norm_exp = p[3];
    return 1;
}

// The channel count, then a channel mask that the decoder does not keep.
int read_channel_info(WavpackContext *wpc, WavpackMetadata *wpmd)
{
    if (wpmd->byte_length < 1 || wpmd->byte_length > CHANNEL_INFO_MAX_BYTES)
        return 0;
    wpc->config.num_channels = wpmd->data[0];
    return 1;
}

// Three bytes become bits 8 to 31 of config.flags; a shorter payload, or one too large for
// memory, changes nothing.
int read_config_info(WavpackContext *wpc, WavpackMetadata *wpmd)
{
    if (wpmd->byte_length < CONFIG_BYTES || is_absent(wpmd))
        return 1;
    const unsigned char *p = wpmd->data;
    wpc->config.flags =
        (wpc->config.flags & 0xFF) | uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24;
    return 1;
}
