// Binding an input stream and discovering its format.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "codec.h"

// The Codec record is made with the codec, so it is always there; once the open succeeds the
// binding cannot fail.
bool TalvernAudioCodecWAVPACK::SetInputStream(TalvernStream *input)
{
    codec->input = nullptr;
    if (!input)
        return false;

    char error[ERROR_MESSAGE_SIZE] = {};
    codec->context = WavpackOpenFileInput(input, error);
    if (!codec->context) {
        std::fprintf(stderr, "TalvernAudioCodecWAVPACK: %s\n", error);
        return false;
    }
    codec->generation = context_generation();
    codec->input = input;
    codec->DoInitialDecode();
    return true;
}

void TalvernAudioCodecWAVPACK::Codec::DoInitialDecode()
{
    buffered_bytes = 0;
    buffer_offset = 0;
    num_channels = WavpackGetReducedChannels(context);
    bits_per_sample = WavpackGetBitsPerSample(context);
    sample_rate = WavpackGetSampleRate(context);
    bytes_per_sample = WavpackGetBytesPerSample(context);
    // The host's duration is an int: a longer stream (a low stored rate) is given the most it holds.
    const uint64_t total = WavpackGetNumSamples(context);
    const uint64_t milliseconds = sample_rate ? total * 1000 / sample_rate : 0;
    duration_ms = static_cast<uint32_t>(std::min<uint64_t>(milliseconds, INT32_MAX));
}
