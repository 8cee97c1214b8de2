// Percent done and speed as a multiple of real time, on one line of a terminal's standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The line for a name and its status in a terminal of the given columns: "NAME: STATUS", never
// more than columns - 1 characters (the last column would wrap in some terminals). A long name
// loses its beginning to "...", whole characters at a time; the status is cut only when even a
// short name leaves no room.
std::string fitted_line(const std::string &name, const std::string &status, int columns);

class Progress {
  public:
    // Draws nothing unless shown; sample_rate and frame_bytes turn bytes into seconds of audio;
    // total_frames is 0xFFFFFFFF when unknown.
    Progress(bool shown, const std::string &name, uint64_t frame_bytes, uint32_t sample_rate,
             uint32_t total_frames);
    // Clears the line.
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Redraws the line in place for the bytes decoded so far: at once, then at most four times a
    // second.
    void update(uint64_t bytes);

  private:
    using Clock = std::chrono::steady_clock;
    bool shown_;
    bool drawn_ = false;
    std::string name_;
    uint64_t frame_bytes_;
    uint32_t sample_rate_;
    uint32_t total_frames_;
    Clock::time_point start_;
    Clock::time_point last_;
};
