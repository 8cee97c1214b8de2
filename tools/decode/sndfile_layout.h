// How a stream is laid out in a file that libsndfile writes: its container and sample kind, and
// the most audio it holds.
#pragma once

#include <sndfile.h>

#include <cstdint>

#include "sinks.h"

// The most audio data a file with 32-bit chunk sizes (plain WAV, AIFF) holds, with room for its
// header chunks.
inline constexpr uint64_t FOUR_GIB_DATA_LIMIT = 0xFFFFFFFFu - (1u << 20);

// Plain WAV while the known length fits.
struct Layout {
    OutputFormat format;
    PcmFormat pcm;
    bool plain_wav;
    int major;           // libsndfile's container
    uint64_t data_limit; // the most audio bytes the file holds
};

Layout layout_of(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames);

// libsndfile's sample kind of the stream in the format; 0 when it has none.
int sndfile_subformat(OutputFormat format, const PcmFormat &pcm);

SF_INFO sndfile_info(const Layout &layout);
