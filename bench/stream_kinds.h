// The kinds of stream the benchmarks decode, written by the test stream writer from music.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio.h"

struct StreamKind {
    const char *name;
    const char *description;
    int channels;
    int bytes_per_sample;
    bool is_float;
    bool hybrid;
    std::vector<int> terms;
};

// Every kind, by name; stereo16_5terms is the common case of real files.
const std::vector<StreamKind> &stream_kinds();

// The kind of that name, or null.
const StreamKind *find_stream_kind(const std::string &name);

struct BenchStream {
    std::vector<uint8_t> bytes;
    // The PCM bytes a host must read from the stream; empty when only the writer's checksum
    // can vouch for the decoded audio (hybrid).
    std::vector<uint8_t> expected_pcm;
    uint32_t sample_rate = 0;
    int channels = 0;
    int bytes_per_sample = 0;
    uint64_t frames = 0;
    std::string error;
};

// Derives the kind's audio from the 16-bit stereo source and writes it as a stream.
BenchStream make_bench_stream(const StreamKind &kind, const SourceAudio &source);

// Decodes the stream once both ways and compares with what it must deliver; empty when it does.
std::string check_bench_stream(WavpackPlugin &plugin, const BenchStream &stream);

// The error-free corpus files of a second or more, named without their extension, as other
// people's encoders wrote them.
std::vector<std::pair<std::string, BenchStream>> corpus_streams(const std::string &corpus_dir);
