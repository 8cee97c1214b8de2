// Placeholder until the stream open lands: every open fails safely.
#include <cstring>

#include "wavpack.h"

static uint32_t generation;

uint32_t context_generation() { return generation; }

WavpackContext *WavpackOpenFileInput(TalvernStream *, char *error)
{
    ++generation;
    std::strcpy(error, MSG_NOT_COMPATIBLE);
    return nullptr;
}

int WavpackGetMode(WavpackContext *) { return 0; }
uint32_t WavpackGetNumSamples(WavpackContext *) { return 0xFFFFFFFF; }
uint32_t WavpackGetSampleIndex(WavpackContext *) { return 0xFFFFFFFF; }
int WavpackGetNumErrors(WavpackContext *) { return 0; }
int WavpackLossyBlocks(WavpackContext *) { return 0; }
uint32_t WavpackGetSampleRate(WavpackContext *) { return 44100; }
int WavpackGetNumChannels(WavpackContext *) { return 2; }
int WavpackGetBitsPerSample(WavpackContext *) { return 16; }
int WavpackGetBytesPerSample(WavpackContext *) { return 2; }
int WavpackGetReducedChannels(WavpackContext *) { return 2; }
uint32_t WavpackUnpackSamples(WavpackContext *, int32_t *, uint32_t) { return 0; }
void native_to_little_endian(void *, const char *) {}
