// --skip and --until in flac's forms, and the part of a stream they leave, refused where flac
// refuses it.
#include <gtest/gtest.h>

#include <string>

#include "stream_part.h"

TEST(StreamPart, PointsAreReadInFlacsForms)
{
    const struct {
        const char *text;
        bool with_sign;
        bool valid;
        char relative;
        uint64_t frames_at_44100;
    } cases[] = {
        {"0", false, true, 0, 0},
        {"44100", false, true, 0, 44100},
        {"18446744073709551615", false, true, 0, 18446744073709551615u},
        {"1:00", false, true, 0, 2646000},
        {"1:1", false, true, 0, 2690100},
        {"0:01.5", false, true, 0, 66150},
        {"0:00.00002", false, true, 0, 0}, // 0.88 of a frame: rounded down, as flac does
        {"0:00.000034", false, true, 0, 1},
        {"1.5", false, true, 0, 66150}, // seconds, told from a sample count by the point
        {"2.", false, true, 0, 88200},
        {".5", false, true, 0, 22050},
        {"+0:05", true, true, '+', 220500},
        {"-0:10", true, true, '-', 441000},
        {"-441000", true, true, '-', 441000},
        {"-1.0", true, true, '-', 44100},
        {"+0:05", false, false, 0, 0}, // --skip takes no sign
        {"", false, false, 0, 0},
        {"-", true, false, 0, 0},
        {"abc", false, false, 0, 0},
        {"12s", false, false, 0, 0},
        {"1:2:3", false, false, 0, 0},
        {":30", false, false, 0, 0},
        {"1:", false, false, 0, 0},
        {"1:.", false, false, 0, 0},
        {"1.2.3", false, false, 0, 0},
        {"1e3", false, false, 0, 0},
        {"184467440737095516150", false, false, 0, 0}, // beyond 64 bits
        {"99999999999999999999.0", false, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        StreamPoint point;
        ASSERT_EQ(parse_stream_point(c.text, c.with_sign, point), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(point.relative, c.relative);
        // The frame the point names, through a part that starts there (or ends there).
        StreamPart part;
        const StreamPoint none;
        const std::string refusal = c.relative == '-' ? resolve_part(none, point, 44100, 10000000, part)
                                                      : resolve_part(point, none, 44100, TO_THE_END, part);
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(c.relative == '-' ? 10000000 - part.end : part.first, c.frames_at_44100);
    }
}

TEST(StreamPart, PartsAndTheirRefusals)
{
    const auto point = [](const char *text) {
        StreamPoint p;
        EXPECT_TRUE(parse_stream_point(text, true, p)) << text;
        return p;
    };
    const StreamPoint none;
    constexpr uint64_t unknown = TO_THE_END;
    const struct {
        StreamPoint skip, until;
        uint64_t total;
        uint64_t first, end;
        const char *refusal;
    } cases[] = {
        {none, none, 1000, 0, 1000, ""},
        {none, none, unknown, 0, unknown, ""},
        {none, none, 0, 0, 0, ""}, // an empty stream is still decoded whole
        {point("100"), none, 1000, 100, 1000, ""},
        {point("100"), none, unknown, 100, unknown, ""},
        {none, point("500"), 1000, 0, 500, ""},
        {none, point("1000"), 1000, 0, 1000, ""},
        {point("100"), point("+50"), 1000, 100, 150, ""},
        {point("100"), point("-50"), 1000, 100, 950, ""},
        {point("100"), point("500"), unknown, 100, 500, ""},
        {point("100"), point("+50"), unknown, 100, 150, ""},
        {point("0:00.01"), point("0:00.02"), 1000, 441, 882, ""}, // at 44100 Hz
        {point("1000"), none, 1000, 0, 0, "--skip lies at or beyond the stream's end (1000 frames)"},
        {point("2000"), none, 1000, 0, 0, "--skip lies at or beyond the stream's end (1000 frames)"},
        {none, point("1001"), 1000, 0, 0, "--until lies beyond the stream's end (1000 frames)"},
        {point("100"), point("+901"), 1000, 0, 0, "--until lies beyond the stream's end (1000 frames)"},
        {point("100"), point("100"), 1000, 0, 0, "--until lies at or before --skip"},
        {point("100"), point("50"), unknown, 0, 0, "--until lies at or before --skip"},
        {point("100"), point("+0"), 1000, 0, 0, "--until lies at or before --skip"},
        {point("100"), point("-900"), 1000, 0, 0, "--until lies at or before --skip"},
        {none, point("-1001"), 1000, 0, 0, "--until lies before the stream's start"},
        {none, point("-10"), unknown, 0, 0,
         "--until counts back from the stream's end, and its length is unknown"},
        // Sums past 64 bits stay at the largest frame.
        {point("18446744073709551615"), point("+18446744073709551615"), unknown, 0, 0,
         "--until lies at or before --skip"},
        {point("10"), point("+18446744073709551615"), unknown, 10, unknown - 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(&c - cases));
        StreamPart part;
        EXPECT_EQ(resolve_part(c.skip, c.until, 44100, c.total, part), c.refusal);
        if (*c.refusal)
            continue;
        EXPECT_EQ(part.first, c.first);
        EXPECT_EQ(part.end, c.end);
    }
}
