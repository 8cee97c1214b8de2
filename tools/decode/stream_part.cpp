#include "stream_part.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Seconds beyond this (about 3 million years) are no time in any stream, and keep the products
// with a sample rate well inside 64 bits.
constexpr double MOST_SECONDS = 1e14;

bool all_digits(const std::string &text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Seconds as "ss" or "ss.ss" (digits on at least one side of the point).
bool parse_seconds(const std::string &text, double &seconds)
{
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !all_digits(whole)) ||
        (!fraction.empty() && !all_digits(fraction)))
        return false;
    seconds = std::strtod(text.c_str(), nullptr);
    return seconds < MOST_SECONDS;
}

// The frame at a point from where it counts, rounded down as flac does.
uint64_t frames_of(const StreamPoint &point, uint32_t sample_rate)
{
    return point.in_frames ? point.frames : static_cast<uint64_t>(point.seconds * sample_rate);
}

} // namespace

bool parse_stream_point(const std::string &text, bool with_sign, StreamPoint &point)
{
    point = StreamPoint{};
    point.given = true;
    std::string rest = text;
    if (with_sign && !rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        point.relative = rest[0];
        rest.erase(0, 1);
    }
    if (all_digits(rest)) {
        errno = 0;
        point.frames = std::strtoull(rest.c_str(), nullptr, 10);
        return errno != ERANGE;
    }
    point.in_frames = false;
    const size_t colon = rest.find(':');
    if (colon == std::string::npos)
        return rest.find('.') != std::string::npos && parse_seconds(rest, point.seconds);
    const std::string minutes = rest.substr(0, colon);
    double seconds = 0;
    if (!all_digits(minutes) || minutes.size() > 12 || !parse_seconds(rest.substr(colon + 1), seconds))
        return false;
    point.seconds = std::strtod(minutes.c_str(), nullptr) * 60 + seconds;
    return true;
}

std::string resolve_part(const StreamPoint &skip, const StreamPoint &until, uint32_t sample_rate,
                         uint64_t total_frames, StreamPart &part)
{
    const bool known = total_frames != TO_THE_END;
    part.first = skip.given ? frames_of(skip, sample_rate) : 0;
    part.end = total_frames;
    if (known && skip.given && part.first >= total_frames)
        return "--skip lies at or beyond the stream's end (" + std::to_string(total_frames) + " frames)";
    if (!until.given)
        return "";
    const uint64_t length = frames_of(until, sample_rate);
    if (until.relative == '-') {
        if (!known)
            return "--until counts back from the stream's end, and its length is unknown";
        if (length > total_frames)
            return "--until lies before the stream's start";
        part.end = total_frames - length;
    } else {
        // The largest end short of TO_THE_END stands for any beyond it.
        const uint64_t base = until.relative == '+' ? part.first : 0;
        const uint64_t room = base < TO_THE_END - 1 ? TO_THE_END - 1 - base : 0;
        part.end = length > room ? TO_THE_END - 1 : base + length;
    }
    if (known && part.end > total_frames)
        return "--until lies beyond the stream's end (" + std::to_string(total_frames) + " frames)";
    if (part.end <= part.first)
        return "--until lies at or before --skip";
    return "";
}
