// Short streams of every kind the decoder reads, written by the test stream writer from fixed
// PCM: the fuzz seeds and the damaged-stream test start from them. Each has several blocks, so
// that damage can fall into one block and leave the others intact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wavpack_writer.h"

namespace writer_streams {

struct NamedStream {
    std::string name;
    wvw::WrittenStream written;
};

struct Kind {
    const char *name;
    uint32_t frames;
    wvw::StreamPlan plan;
};

// Music-like PCM: two tones per channel and a little noise, at 0.6 of full scale of bits.
std::vector<int32_t> music_pcm(uint32_t frames, int channels, int bits);

std::vector<Kind> kinds();

// PCM that the kind's format carries: significant bits shifted up by SHIFT, 24-bit values with
// the low bits the int32 parameters restore, or floats of 16-bit values.
std::vector<int32_t> pcm_for(const Kind &kind);

// Every kind that the writer can write; a kind it refuses is left out, with its reason in why.
std::vector<NamedStream> written_streams(std::vector<std::string> *why = nullptr);

} // namespace writer_streams
