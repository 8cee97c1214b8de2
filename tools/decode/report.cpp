#include "report.h"

#include <cstdio>
#include <cstring>

std::string counted(uint64_t count, const std::string &word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

uint64_t whole_milliseconds(uint64_t frames, uint32_t sample_rate)
{
    // Frames below 2^32 times 1000 stay far below 2^64.
    return sample_rate ? frames * 1000 / sample_rate : 0;
}

std::string milliseconds_text(uint64_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(milliseconds / 1000),
                  static_cast<unsigned long long>(milliseconds % 1000));
    return text;
}

std::string seconds_text(uint64_t frames, uint32_t sample_rate)
{
    return milliseconds_text(whole_milliseconds(frames, sample_rate));
}

namespace {

// Where the stream ends against the headers' total: "" when they agree or no total is given. A
// stream whose start is missing ends at its first frame plus the frames delivered.
std::string length_problem(const Decoded &decoded)
{
    const uint64_t end = decoded.first_frame + decoded.frames;
    if (decoded.total_samples == 0xFFFFFFFF || end == decoded.total_samples)
        return "";
    const std::string what = end < decoded.total_samples ? "truncated: " : "longer than its headers say: ";
    return what + seconds_text(end, decoded.sample_rate) + " of " +
           seconds_text(decoded.total_samples, decoded.sample_rate) + " s (" + std::to_string(end) + " of " +
           std::to_string(decoded.total_samples) + " frames)";
}

// A first block that starts after frame 0: the blocks before it are lost.
std::string missing_start(const Decoded &decoded)
{
    if (!decoded.first_frame)
        return "";
    return "the first " + counted(decoded.first_frame, "frame") +
           (decoded.first_frame == 1 ? " is" : " are") + " missing (the stream starts at frame " +
           std::to_string(decoded.first_frame) + ")";
}

std::string passed_over(const Decoded &decoded)
{
    if (!decoded.blocks_passed_over)
        return "";
    return counted(static_cast<uint64_t>(decoded.blocks_passed_over), "block") + " passed over (" +
           (decoded.blocks_passed_over == 1 ? "it repeats" : "they repeat") + " frames already delivered)";
}

// The MD5 check, or why it could not run; problem set when it failed.
std::string md5_check(const Decoded &decoded, bool &problem)
{
    problem = false;
    // Its MD5 is of the whole stream, often stored in its last block, which a part may not reach.
    if (decoded.part)
        return "MD5 not checked (a part of the stream)";
    if (!decoded.md5_stored)
        return "MD5 not checked (none stored)";
    if (!decoded.lossless)
        return decoded.hybrid ? "MD5 not checked (hybrid: lossy)" : "MD5 not checked (lossy)";
    if (decoded.stream_channels > decoded.decoded_channels)
        return "MD5 not checked (only " + std::to_string(decoded.decoded_channels) + " of " +
               std::to_string(decoded.stream_channels) + " channels decoded)";
    problem = !decoded.md5_matches;
    return problem ? "MD5 MISMATCH" : "MD5 matches the original";
}

} // namespace

Report make_report(const Decoded &decoded)
{
    Report report;
    report.whole = true;
    const auto add = [&report](const std::string &item, bool problem) {
        if (item.empty())
            return;
        report.text += (report.text.empty() ? "" : "; ") + item;
        report.whole = report.whole && !problem;
    };
    if (decoded.read_error)
        add(std::string("reading the input failed: ") + std::strerror(decoded.read_error), true);
    if (decoded.crc_errors)
        add(std::to_string(decoded.crc_errors) +
                (decoded.crc_errors == 1 ? " checksum error" : " checksum errors") +
                " (the damaged blocks are muted)",
            true);
    else
        add("no checksum errors", false);
    add(missing_start(decoded), true);
    if (decoded.ended_before_part)
        add("the stream ended before the part asked for began", true);
    add(length_problem(decoded), true);
    add(passed_over(decoded), true);
    if (decoded.stream_channels > decoded.decoded_channels)
        add(std::to_string(decoded.stream_channels) + " channels in the stream, the first " +
                std::to_string(decoded.decoded_channels) + " decoded",
            true);
    if (!decoded.correction_file.empty())
        add("correction file " + decoded.correction_file + " not applied: the output is the lossy version",
            true);
    bool md5_failed = false;
    const std::string md5 = md5_check(decoded, md5_failed);
    add(md5, md5_failed);
    return report;
}
