#include "sndfile_layout.h"

namespace {

int sndfile_major(OutputFormat format, bool plain_wav)
{
    switch (format) {
    case OutputFormat::wav:
        return plain_wav ? SF_FORMAT_WAV : SF_FORMAT_RF64;
    case OutputFormat::rf64:
        return SF_FORMAT_RF64;
    case OutputFormat::aiff:
        return SF_FORMAT_AIFF;
    case OutputFormat::caf:
        return SF_FORMAT_CAF;
    default:
        return SF_FORMAT_W64;
    }
}

} // namespace

int sndfile_subformat(OutputFormat format, const PcmFormat &pcm)
{
    if (pcm.is_float)
        return pcm.bytes_per_sample == 4 ? SF_FORMAT_FLOAT : 0;
    switch (pcm.bytes_per_sample) {
    case 1:
        // RIFF formats store 8-bit samples unsigned, the others signed.
        return format == OutputFormat::wav || format == OutputFormat::rf64 || format == OutputFormat::w64
                   ? SF_FORMAT_PCM_U8
                   : SF_FORMAT_PCM_S8;
    case 2:
        return SF_FORMAT_PCM_16;
    case 3:
        return SF_FORMAT_PCM_24;
    case 4:
        return SF_FORMAT_PCM_32;
    default:
        return 0;
    }
}

Layout layout_of(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames)
{
    const uint64_t frame_bytes = static_cast<uint64_t>(pcm.frame_bytes());
    const bool plain = expected_frames != UNKNOWN_FRAMES && frame_bytes &&
                       expected_frames <= FOUR_GIB_DATA_LIMIT / frame_bytes;
    const bool limited = (format == OutputFormat::wav && plain) || format == OutputFormat::aiff;
    return {format, pcm, plain, sndfile_major(format, plain), limited ? FOUR_GIB_DATA_LIMIT : ~uint64_t{0}};
}

SF_INFO sndfile_info(const Layout &layout)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(layout.pcm.sample_rate);
    info.channels = layout.pcm.channels;
    info.format = layout.major | sndfile_subformat(layout.format, layout.pcm);
    return info;
}
