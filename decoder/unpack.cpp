// Block sample unpacking: residuals, decorrelation passes, joint stereo, the magnitude limit,
// the block checksum and the output fixups for the next frames of the current block. A call
// that meets corrupt data outputs silence and mutes the rest of the block.
//
// Checker: UnpackTest.EqualsTheStepsOverWholeFrames (tests/engine/unpack_test.cpp) compares it
// with its steps run one after the other over whole frames, passes and checksum included.
#include <cstring>

#include "wavpack.h"

namespace {

// No 32-bit value has a magnitude above a limit of 2^31 or more.
constexpr uint64_t LIMIT_PASSES_ALL = uint64_t{1} << 31;

// The magnitude limit as a range test: value + offset, taken as unsigned, exceeds span = 2 x
// offset exactly when |value| > offset. Exact while the limit is below 2^31; a larger limit
// (MAG 31, or MAG 30 in a hybrid block) passes every 32-bit value, so the sweep is built
// without the test.
struct Limit {
    uint32_t offset;
    uint32_t span;
};

inline bool exceeds(uint32_t value, Limit limit)
{
    return value + limit.offset > limit.span;
}

// Checks each sample in order against the limit and folds it into the checksum; returns the
// index of the first sample over the limit, or count.
template <bool Checked> uint32_t check_mono(const int32_t *buffer, uint32_t count, Limit limit, uint32_t &crc)
{
    uint32_t c = crc;
    const int32_t *bptr = buffer;
    for (const int32_t *const end = buffer + count; bptr < end; bptr++) {
        const uint32_t value = static_cast<uint32_t>(*bptr);
        if (Checked && exceeds(value, limit))
            break;
        c = c * 3 + value;
    }
    crc = c;
    return static_cast<uint32_t>(bptr - buffer);
}

// The stereo sweep: joint stereo conversion (stored back), limit check and checksum together.
template <bool Joint, bool Checked>
uint32_t check_stereo(int32_t *buffer, uint32_t count, Limit limit, uint32_t &crc)
{
    uint32_t c = crc;
    int32_t *bptr = buffer;
    for (const int32_t *const end = buffer + 2 * size_t{count}; bptr < end; bptr += 2) {
        uint32_t left = static_cast<uint32_t>(bptr[0]);
        uint32_t right = static_cast<uint32_t>(bptr[1]);
        if constexpr (Joint) {
            right -= static_cast<uint32_t>(bptr[0] >> 1);
            left += right;
            bptr[0] = static_cast<int32_t>(left);
            bptr[1] = static_cast<int32_t>(right);
        }
        if (Checked && (exceeds(left, limit) || exceeds(right, limit)))
            break;
        c = (c * 3 + left) * 3 + right;
    }
    crc = c;
    return static_cast<uint32_t>((bptr - buffer) / 2);
}

template <bool Checked>
uint32_t sweep(int32_t *buffer, uint32_t count, uint32_t flags, Limit limit, uint32_t &crc)
{
    if (flags & MONO_FLAG)
        return check_mono<Checked>(buffer, count, limit, crc);
    if (flags & JOINT_STEREO)
        return check_stereo<true, Checked>(buffer, count, limit, crc);
    return check_stereo<false, Checked>(buffer, count, limit, crc);
}

} // namespace

uint32_t unpack_samples(WavpackContext *wpc, int32_t *buffer, uint32_t count)
{
    WavpackStream *wps = &wpc->stream;
    const uint32_t flags = wps->header.flags;
    const uint32_t channels = flags & MONO_FLAG ? 1 : 2;
    uint32_t crc = wps->crc;
    // MAG is the bit count of the largest magnitude the encoder saw in the block, so every sound
    // value lies within 2^MAG; the 2 above it is slack, since an encoder may count a negative
    // value by its one's complement (-2^MAG as 2^MAG - 1), and a hybrid block's values are
    // rebuilt from magnitudes sent only to within the error limit, which the passes can carry
    // past the original's, so its limit is doubled. The check is a guard against damaged data,
    // which soon leaves any such range, loose enough not to trip on a sound block.
    const unsigned mag = (flags & MAG_MASK) >> MAG_LSB;
    uint64_t limit = (uint64_t{1} << mag) + 2;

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
    const uint32_t decoded =
        static_cast<uint32_t>(get_words(wps, static_cast<int>(channels), frames, buffer));

    if (channels == 1)
        decorr_mono_passes(wps->decorr_passes, num_terms, buffer, frames);
    else
        decorr_stereo_passes(wps->decorr_passes, num_terms, buffer, frames);

    const Limit range{static_cast<uint32_t>(limit), static_cast<uint32_t>(2 * limit)};
    const uint32_t checked = limit < LIMIT_PASSES_ALL ? sweep<true>(buffer, count, flags, range, crc)
                                                      : sweep<false>(buffer, count, flags, range, crc);

    if (decoded != count || checked != count) {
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
