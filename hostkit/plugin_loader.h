// Loads a codec plug-in as a host does: dlopen, then every function found by its plain name.
#pragma once

#include <cstdint>
#include <string>

#include "TalvernAudioCodec.h"

struct WavpackContext;

struct WavpackPlugin {
    void *handle = nullptr;
    std::string error;

    const char *(*GetPluginVersion)() = nullptr;
    TalvernAudioCodec *(*CreateCodec)() = nullptr;
    void (*DestroyCodec)(TalvernAudioCodec *) = nullptr;

    WavpackContext *(*OpenFileInput)(TalvernStream *, char *) = nullptr;
    int (*GetMode)(WavpackContext *) = nullptr;
    uint32_t (*GetNumSamples)(WavpackContext *) = nullptr;
    uint32_t (*GetSampleIndex)(WavpackContext *) = nullptr;
    int (*GetNumErrors)(WavpackContext *) = nullptr;
    int (*LossyBlocks)(WavpackContext *) = nullptr;
    uint32_t (*GetSampleRate)(WavpackContext *) = nullptr;
    int (*GetNumChannels)(WavpackContext *) = nullptr;
    int (*GetBitsPerSample)(WavpackContext *) = nullptr;
    int (*GetBytesPerSample)(WavpackContext *) = nullptr;
    int (*GetReducedChannels)(WavpackContext *) = nullptr;
    int (*GetMD5Sum)(WavpackContext *, unsigned char *) = nullptr;
    uint32_t (*UnpackSamples)(WavpackContext *, int32_t *, uint32_t) = nullptr;

    WavpackPlugin() = default;
    WavpackPlugin(const WavpackPlugin &) = delete;
    WavpackPlugin &operator=(const WavpackPlugin &) = delete;
    ~WavpackPlugin();

    // Opens the library at path and resolves every name; false (with error set) on any failure.
    bool load(const char *path);
};

// The names a WavPack plug-in exports, in the order of the loader's fields.
extern const char *const wavpack_plugin_exports[];
extern const int wavpack_plugin_export_count;
