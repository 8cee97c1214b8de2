// The decoder as a host sees it, the way host/ declares the framework: the functions the
// plug-in exports (C linkage, plain names), the mode bits WavpackGetMode answers and the texts a
// failed open leaves. The engine defines them against this header; a host never links them but
// finds them by name in the loaded plug-in (plugin_loader.h), and the context stays opaque.
#pragma once

#include <cstdint>

class TalvernStream;
struct WavpackContext;

#define WAVPACK_API extern "C" __attribute__((visibility("default")))

// WavpackGetMode bits
inline constexpr int MODE_LOSSLESS = 0x2;
inline constexpr int MODE_HYBRID = 0x4;
inline constexpr int MODE_FLOAT = 0x8;
inline constexpr int MODE_HIGH = 0x20;
inline constexpr int MODE_FAST = 0x40;

// The room a failed open may fill with its message, and the engine's three failure texts.
inline constexpr int ERROR_MESSAGE_SIZE = 80;
inline constexpr char MSG_NOT_COMPATIBLE[] = "not compatible with this version of WavPack file!";
inline constexpr char MSG_INVALID_METADATA[] = "invalid metadata!";
inline constexpr char MSG_INVALID_FILE[] = "invalid WavPack file!";

// A header search passes over at most this many bytes: an open that finds no header within
// them fails with MSG_NOT_COMPATIBLE, and delivery ends.
inline constexpr uint32_t HEADER_SEARCH_LIMIT = 1048576;

// Clears the one decoder context, reads up to the first block with audio and sets it up.
// Returns the context, or null with a message copied into error (at least 80 bytes).
WAVPACK_API WavpackContext *WavpackOpenFileInput(TalvernStream *infile, char *error);

// Queries; each accepts a null context and then answers a fixed default.
WAVPACK_API int WavpackGetMode(WavpackContext *wpc);
WAVPACK_API uint32_t WavpackGetNumSamples(WavpackContext *wpc);
WAVPACK_API uint32_t WavpackGetSampleIndex(WavpackContext *wpc);
WAVPACK_API int WavpackGetNumErrors(WavpackContext *wpc);
WAVPACK_API int WavpackLossyBlocks(WavpackContext *wpc);
// Blocks with audio, each the first of its group, passed over because they began before the next
// frame to deliver: they repeat frames already delivered (as where two streams are joined).
WAVPACK_API int WavpackGetNumPassedOverBlocks(WavpackContext *wpc);
WAVPACK_API uint32_t WavpackGetSampleRate(WavpackContext *wpc);
WAVPACK_API int WavpackGetNumChannels(WavpackContext *wpc);
WAVPACK_API int WavpackGetBitsPerSample(WavpackContext *wpc);
WAVPACK_API int WavpackGetBytesPerSample(WavpackContext *wpc);
WAVPACK_API int WavpackGetReducedChannels(WavpackContext *wpc);
// Copies the MD5 of the original audio into data and returns 1 when the stream has given one so
// far (known for sure only once it has been read to its end); else 0, as for a null context or
// a null data.
WAVPACK_API int WavpackGetMD5Sum(WavpackContext *wpc, unsigned char data[16]);

// Fills buffer with up to samples frames (frame width words each); returns the frames written.
WAVPACK_API uint32_t WavpackUnpackSamples(WavpackContext *wpc, int32_t *buffer, uint32_t samples);

WAVPACK_API void native_to_little_endian(void *data, const char *format);
