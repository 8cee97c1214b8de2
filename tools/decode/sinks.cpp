// What each output format holds and how it is written, as the sinks write it.
#include "sinks.h"

#include "flac_sink.h"
#include "sndfile_layout.h"

namespace {

std::string sample_words(const PcmFormat &pcm)
{
    return std::to_string(pcm.channels) + (pcm.channels == 1 ? " channel of " : " channels of ") +
           std::to_string(8 * pcm.bytes_per_sample) + "-bit " + (pcm.is_float ? "float" : "integer") +
           " samples at " + std::to_string(pcm.sample_rate) + " Hz";
}

} // namespace

std::string format_refusal(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames)
{
    if (format == OutputFormat::raw)
        return "";
    if (format == OutputFormat::flac)
        return flac_refusal(pcm);
    const uint64_t frame_bytes = static_cast<uint64_t>(pcm.frame_bytes());
    if (format == OutputFormat::aiff && expected_frames != UNKNOWN_FRAMES && frame_bytes &&
        expected_frames > FOUR_GIB_DATA_LIMIT / frame_bytes)
        return "AIFF holds less than 4 GiB of audio (W64, CAF or RF64 hold more)";
    // libsndfile counts the pad byte behind an odd number of 8-bit mono samples as one more frame.
    if (format == OutputFormat::aiff && pcm.bytes_per_sample == 1 && pcm.channels == 1 &&
        (expected_frames == UNKNOWN_FRAMES || expected_frames % 2))
        return "an AIFF file of an odd or unknown number of 8-bit mono frames gains a frame in libsndfile "
               "(WAV "
               "or CAF hold them)";
    if (pcm.channels <= 0 || pcm.sample_rate == 0 || !sndfile_subformat(format, pcm))
        return std::string("no ") + format_title(format) + " form for " + sample_words(pcm);
    SF_INFO info = sndfile_info(layout_of(format, pcm, expected_frames));
    if (!sf_format_check(&info))
        return std::string("libsndfile writes no ") + format_title(format) + " form for " + sample_words(pcm);
    return "";
}

bool writes_forward(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames)
{
    if (format == OutputFormat::flac || format == OutputFormat::raw)
        return true;
    if (expected_frames == UNKNOWN_FRAMES)
        return format == OutputFormat::wav;
    return !(pcm.is_float && layout_of(format, pcm, expected_frames).major == SF_FORMAT_RF64);
}

bool holds_tags(OutputFormat format)
{
    return format == OutputFormat::wav || format == OutputFormat::flac || format == OutputFormat::aiff;
}
