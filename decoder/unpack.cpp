// Block sample unpacking: residuals, decorrelation passes, joint stereo, the magnitude limit,
// the block checksum and the output fixups for the next frames of the current block. A call
// that meets corrupt data outputs silence and mutes the rest of the block.
#include <cstring>

#include "wavpack.h"

namespace {

// Calls of this many stereo frames or more run each pass over the first 8 frames and then
// continue from the buffer.
constexpr uint32_t STEREO_CONT_MIN = 16;
constexpr int32_t STEREO_CONT_START = 8;

// |value| > limit, in 64 bits: the limit of MAG 31 (doubled when hybrid) and the magnitude
// of -2^31 do not fit in 32.
inline bool exceeds(int32_t value, int64_t limit) { return value > limit || -int64_t{value} > limit; }

// Checks each sample in order against the limit and folds it into the checksum; returns the
// index of the first sample over the limit, or count.
uint32_t check_mono(const int32_t *buffer, uint32_t count, int64_t limit, uint32_t &crc)
{
    uint32_t c = crc;
    uint32_t i = 0;
    for (; i < count; i++) {
        if (exceeds(buffer[i], limit))
            break;
        c = c * 3 + static_cast<uint32_t>(buffer[i]);
    }
    crc = c;
    return i;
}

// The stereo sweep: joint stereo conversion (stored back), limit check and checksum together.
template <bool Joint>
uint32_t check_stereo(int32_t *buffer, uint32_t count, int64_t limit, uint32_t &crc)
{
    uint32_t c = crc;
    uint32_t f = 0;
    for (int32_t *bptr = buffer; f < count; f++, bptr += 2) {
        if constexpr (Joint) {
            const uint32_t a = static_cast<uint32_t>(bptr[0]);
            const uint32_t right = static_cast<uint32_t>(bptr[1]) - static_cast<uint32_t>(bptr[0] >> 1);
            bptr[0] = static_cast<int32_t>(right + a);
            bptr[1] = static_cast<int32_t>(right);
        }
        if (exceeds(bptr[0], limit) || exceeds(bptr[1], limit))
            break;
        c = (c * 3 + static_cast<uint32_t>(bptr[0])) * 3 + static_cast<uint32_t>(bptr[1]);
    }
    crc = c;
    return f;
}

} // namespace

uint32_t unpack_samples(WavpackContext *wpc, int32_t *buffer, uint32_t count)
{
    WavpackStream *wps = &wpc->stream;
    const uint32_t flags = wps->header.flags;
    const uint32_t channels = flags & MONO_FLAG ? 1 : 2;
    uint32_t crc = wps->crc;
    const unsigned mag = (flags & MAG_MASK) >> MAG_LSB;
    int64_t limit = (int64_t{1} << mag) + 2;

    const uint32_t block_end = wps->header.block_index + wps->header.block_samples;
    if (block_end < count + wps->sample_index)
        count = block_end - wps->sample_index;

    const size_t values = size_t{count} * channels;
    if (wps->mute_error) {
        std::memset(buffer, 0, values * sizeof(*buffer));
        wps->sample_index += count;
        return count;
    }

    if (flags & HYBRID_FLAG)
        limit *= 2;

    const int32_t frames = static_cast<int32_t>(count);
    const int num_terms = wps->num_terms;
    uint32_t decoded;

    if (channels == 1) {
        decoded = static_cast<uint32_t>(get_words(wps, 1, frames, buffer));
        for (int i = 0; i < num_terms; i++)
            decorr_pass_mono(&wps->decorr_passes[i], buffer, frames);
        const uint32_t checked = check_mono(buffer, count, limit, crc);
        if (checked != count)
            decoded = checked;
    } else {
        decoded = static_cast<uint32_t>(get_words(wps, 2, frames, buffer));
        for (int i = 0; i < num_terms; i++) {
            DecorrPass *dpp = &wps->decorr_passes[i];
            if (count < STEREO_CONT_MIN) {
                decorr_pass_stereo(dpp, buffer, frames);
            } else {
                decorr_pass_stereo(dpp, buffer, STEREO_CONT_START);
                decorr_pass_stereo_cont(dpp, buffer + 2 * STEREO_CONT_START, frames - STEREO_CONT_START);
            }
        }
        const uint32_t checked = flags & JOINT_STEREO ? check_stereo<true>(buffer, count, limit, crc)
                                                      : check_stereo<false>(buffer, count, limit, crc);
        if (checked != count)
            decoded = checked;
    }

    if (decoded != count) {
        std::memset(buffer, 0, values * sizeof(*buffer));
        wps->mute_error = 1;
    }

    fixup_block_samples(wps, buffer, count);

    if (flags & FLOAT_DATA)
        float_normalize(buffer, static_cast<int32_t>(values), 127 - wps->float_norm_exp);

    wps->sample_index += count;
    wps->crc = crc;
    return count;
}
