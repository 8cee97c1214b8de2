// Audio for the benchmarks: real music decoded from the corpus, or music-like synthetic PCM
// when the corpus is absent, and decoding through the plug-in as a host does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_loader.h"

// Interleaved 16-bit stereo PCM held as 32-bit values.
struct SourceAudio {
    uint32_t sample_rate = 44100;
    std::vector<int32_t> samples;
    std::string origin;
};

// The PCM bytes a host reads from a stream, with the format the codec reports.
struct DecodedAudio {
    std::vector<uint8_t> pcm;
    int channels = 0;
    int bytes_per_sample = 0;
    uint32_t sample_rate = 0;
    bool opened = false;
};

// The decoder's own output for a stream: 32-bit samples and the checksum errors it counted.
struct UnpackedAudio {
    std::vector<int32_t> samples;
    int frame_width = 0;
    int crc_errors = 0;
    bool opened = false;
};

// A corpus file that binds, as its manifest row describes it.
struct ManifestRow {
    std::string file;
    uint32_t sample_rate = 0;
    int channels = 0;
    int bits = 0;
    unsigned long long frames = 0;
    int crc_errors = 0;
};

// The rows of the corpus manifest whose files bind.
std::vector<ManifestRow> read_manifest(const std::string &corpus_dir);

// Binds a codec to bytes in memory and reads it to the end in reads of read_size bytes.
DecodedAudio decode_with_codec(WavpackPlugin &plugin, const std::vector<uint8_t> &stream,
                               unsigned long read_size);

// Opens bytes in memory with WavpackOpenFileInput and unpacks them to the end, frames_per_call
// frames at a time.
UnpackedAudio decode_with_unpack(WavpackPlugin &plugin, const std::vector<uint8_t> &stream,
                                 uint32_t frames_per_call);

// seconds of stereo music: the error-free 16-bit stereo corpus files that are not silent,
// decoded and repeated; synthetic tones when corpus_dir is empty or has no manifest. On a
// corpus that does not decode as its manifest says, returns no samples and explains in origin.
SourceAudio music_source(WavpackPlugin &plugin, const std::string &corpus_dir, double seconds);

// Interleaved little-endian PCM bytes of the given samples, bytes_per_sample bytes each.
std::vector<uint8_t> pcm_bytes(const std::vector<int32_t> &samples, int bytes_per_sample);
