#include "report.h"

#include <cstdio>
#include <cstring>

namespace {

std::string seconds(uint64_t frames, uint32_t sample_rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", sample_rate ? static_cast<double>(frames) / sample_rate : 0.0);
    return text;
}

// The frames delivered against the headers' total: "" when they agree or no total is given.
std::string length_problem(const Decoded &decoded)
{
    if (decoded.total_samples == 0xFFFFFFFF || decoded.frames == decoded.total_samples)
        return "";
    const std::string what =
        decoded.frames < decoded.total_samples ? "truncated: " : "longer than its headers say: ";
    return what + seconds(decoded.frames, decoded.sample_rate) + " of " +
           seconds(decoded.total_samples, decoded.sample_rate) + " s (" + std::to_string(decoded.frames) +
           " of " + std::to_string(decoded.total_samples) + " frames)";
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
    if (decoded.ended_before_part)
        add("the stream ended before the part asked for began", true);
    add(length_problem(decoded), true);
    if (decoded.stream_channels > decoded.decoded_channels)
        add(std::to_string(decoded.stream_channels) + " channels in the stream, the first " +
                std::to_string(decoded.decoded_channels) + " decoded",
            true);
    bool md5_failed = false;
    const std::string md5 = md5_check(decoded, md5_failed);
    add(md5, md5_failed);
    return report;
}
