// FLAC output through libFLAC, as flac writes it: STREAMINFO with the audio's MD5, a seek table,
// the tags as Vorbis comments, pictures, padding for later tag edits, and flac's compression levels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sinks.h"
#include "vorbis_tags.h"

inline constexpr int FLAC_DEFAULT_LEVEL = 5; // flac's own default
inline constexpr int FLAC_MAX_LEVEL = 8;

struct FlacSettings {
    int compression_level = FLAC_DEFAULT_LEVEL; // flac's -0 .. -8
    std::vector<VorbisComment> comments;
    std::vector<Picture> pictures;
};

// Why FLAC cannot hold the stream, as the end of "cannot be written as FLAC: ..."; "" when it can.
std::string flac_refusal(const PcmFormat &pcm);

// A FLAC file on an open descriptor. Where seekable is set (a file), libFLAC completes the header
// at the end: the length, the MD5 and the seek table, a point every 10 s where the length is known
// ahead. Otherwise (a pipe, a device) the bytes go strictly forward, as flac writes to a pipe: the
// header gives expected_frames as the length (0 when unknown), no MD5 and no seek table, and a
// stream that ends at another length than expected fails at finish. nullptr with error set when the
// stream cannot be written.
std::unique_ptr<Sink> make_flac_sink(int fd, bool seekable, const PcmFormat &pcm, uint64_t expected_frames,
                                     const FlacSettings &settings, std::string &error);
