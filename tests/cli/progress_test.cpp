// The progress line fitted to a terminal's width.
#include <gtest/gtest.h>

#include <string>

#include "progress.h"

TEST(ProgressLine, FitsTheColumnsCuttingTheNameFirst)
{
    const std::string status = " 42%  512.0x real time"; // 22 characters
    const struct {
        std::string name;
        int columns;
        std::string line;
    } cases[] = {
        {"a.wv", 80, "a.wv:  42%  512.0x real time"},
        {"/music/long/album name/track.wv", 40, "...ame/track.wv:  42%  512.0x real time"},
        {"0123456789", 35, "0123456789:  42%  512.0x real time"},
        {"01234567890", 35, "...4567890:  42%  512.0x real time"},
        // Whole characters only: "é" and "ü" are two bytes each.
        {"/chansons/été/über.wv", 36, ".../über.wv:  42%  512.0x real time"},
        // Too narrow for any of the name: the status alone, cut.
        {"name.wv", 20, " 42%  512.0x real t"},
        {"name.wv", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.columns));
        const std::string line = fitted_line(c.name, status, c.columns);
        EXPECT_EQ(line, c.line);
    }
}
