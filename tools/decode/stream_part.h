// The part of a stream that --skip and --until ask for, in flac's forms: a sample count, mm:ss.ss,
// or seconds with a decimal point; --until also +TIME (after the --skip point) and -TIME (before
// the end).
#pragma once

#include <cstdint>
#include <string>

struct StreamPoint {
    bool given = false;
    char relative = 0; // '+': after the --skip point, '-': before the end, 0: from the start
    bool in_frames = true;
    uint64_t frames = 0;
    double seconds = 0;
};

// Reads the option's text; with_sign allows the leading + or - of --until. False when it is none
// of the forms.
bool parse_stream_point(const std::string &text, bool with_sign, StreamPoint &point);

inline constexpr uint64_t TO_THE_END = ~uint64_t{0};

// The frames [first, end) of the stream that go out; end is TO_THE_END when the stream's length
// is unknown and no --until is given.
struct StreamPart {
    uint64_t first = 0;
    uint64_t end = TO_THE_END;
};

// The part asked for, in the frames of a stream of the given rate and length (total_frames
// TO_THE_END when unknown); "" or, as flac refuses them, why there is no such part: --skip at or
// beyond the end, --until beyond it or at or before --skip, -TIME with no known end.
std::string resolve_part(const StreamPoint &skip, const StreamPoint &until, uint32_t sample_rate,
                         uint64_t total_frames, StreamPart &part);
