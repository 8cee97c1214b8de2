/*
 * Draws a status line on standard error from a running byte count. Progress::update turns bytes
 * into frames, then into percent or seconds and a speed, and fitted_line cuts the result to the
 * terminal's width, which is asked for again at each redraw. Widths are counted in UTF-8
 * characters, so a cut does not split one.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Characters are counted as UTF-8 sequences: a byte that does not continue a sequence starts one.
bool starts_character(char byte)
{
    // Continuation bytes have the form 10xxxxxx: "é" is C3 A9 and counts once.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

size_t characters(const std::string &text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

// The last count characters of text.
std::string last_characters(const std::string &text, size_t count)
{
    size_t start = text.size();
    for (size_t seen = 0; start > 0 && seen < count;)
        if (starts_character(text[--start]))
            ++seen;
    return text.substr(start);
}

// The first count characters of text.
std::string first_characters(const std::string &text, size_t count)
{
    size_t end = 0;
    // Stops at the start of the character after the last wanted one, so that one's continuation
    // bytes are kept.
    for (size_t seen = 0; end < text.size(); ++end)
        if (starts_character(text[end]) && seen++ == count)
            break;
    return text.substr(0, end);
}

int terminal_columns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

std::string fitted_line(const std::string &name, const std::string &status, int columns)
{
    const size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
    const std::string separator = ": ";
    const std::string ellipsis = "...";
    const size_t fixed = characters(separator) + characters(status);
    if (characters(name) + fixed <= width)
        return name + separator + status;
    // Keeps at least a few characters of the name's end beside the ellipsis.
    constexpr size_t shortest_name = 4;
    // With 20 columns and a status of 8 characters, width is 19 and fixed is 10: a name of up to 9
    // characters fits whole, and a longer one keeps its last 6.
    if (fixed + ellipsis.size() + shortest_name <= width)
        return ellipsis + last_characters(name, width - fixed - ellipsis.size()) + separator + status;
    return first_characters(status, width);
}

Progress::Progress(bool shown, const std::string &name, uint64_t frame_bytes, uint32_t sample_rate,
                   uint32_t total_frames)
    : shown_(shown), name_(name), frame_bytes_(frame_bytes), sample_rate_(sample_rate),
      total_frames_(total_frames), start_(Clock::now()), last_(start_)
{
}

Progress::~Progress()
{
    if (drawn_)
        std::fprintf(stderr, "\r\033[K");
}

void Progress::update(uint64_t bytes)
{
    // A frame size of 0 would divide by zero below.
    if (!shown_ || frame_bytes_ == 0)
        return;
    const Clock::time_point now = Clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(250))
        return;
    last_ = now;
    drawn_ = true;
    const uint64_t frames = bytes / frame_bytes_;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double seconds = sample_rate_ ? static_cast<double>(frames) / sample_rate_ : 0.0;
    char status[64];
    // With 220500 of 441000 frames decoded this shows 50%; at 44100 Hz that is 5 seconds of audio,
    // so 0.5 seconds after construction the speed reads 10.0x. A total of 0 is treated as unknown.
    if (total_frames_ != 0xFFFFFFFF && total_frames_ != 0)
        std::snprintf(status, sizeof status, "%3d%%  %.1fx real time",
                      static_cast<int>(std::min<uint64_t>(frames * 100 / total_frames_, 100)),
                      elapsed > 0 ? seconds / elapsed : 0.0);
    else
        std::snprintf(status, sizeof status, "%.3f s  %.1fx real time", seconds,
                      elapsed > 0 ? seconds / elapsed : 0.0);
    // The closing escape erases what a longer earlier line left behind.
    std::fprintf(stderr, "\r%s\033[K", fitted_line(name_, status, terminal_columns()).c_str());
    std::fflush(stderr);
}
