// The end-of-file report of one decoded input: whether the result is the whole original, and
// the checks that say so.
#pragma once

#include <cstdint>
#include <string>

// What decoding one input to its end showed.
struct Decoded {
    uint64_t frames = 0; // whole frames delivered
    int crc_errors = 0;
    uint32_t total_samples = 0xFFFFFFFF; // the headers' total; 0xFFFFFFFF when they give none
    uint32_t sample_rate = 0;
    int stream_channels = 0;  // channels the stream holds
    int decoded_channels = 0; // channels delivered
    int read_error = 0;       // errno of a failed read of the input, 0 if none failed
    bool lossless = false;    // every block decoded without loss
    bool hybrid = false;
    bool md5_stored = false;     // the stream gave the MD5 of its original audio
    bool md5_matches = false;    // the delivered PCM has that MD5 (looked at only when it can have)
    uint32_t first_frame = 0;    // where the stream's first block of audio starts
    int blocks_passed_over = 0;  // blocks that repeated frames already delivered
    std::string correction_file; // a .wvc beside a hybrid input, not applied; "" if none

    bool part = false;              // only a part of the stream was asked for (--skip, --until)
    bool ended_before_part = false; // the stream ended before the part's first frame
};

struct Report {
    bool whole = false; // every check that could run passed: the result is the whole original
    std::string text;   // "no checksum errors; MD5 ...", the checks in a fixed order
};

Report make_report(const Decoded &decoded);

// "1 channel", "2 channels": the count and the word, plural unless the count is 1.
std::string counted(uint64_t count, const std::string &word);
// A length as every report gives it, in whole milliseconds (the part of one left over is dropped,
// as the plug-in's duration drops it): frames at the rate, and milliseconds as seconds, "36.506".
uint64_t whole_milliseconds(uint64_t frames, uint32_t sample_rate);
std::string milliseconds_text(uint64_t milliseconds);
std::string seconds_text(uint64_t frames, uint32_t sample_rate);
