// Loads a codec plug-in as a host does: dlopen, then every function found by its plain name.
#pragma once

#include <cstdint>
#include <string>

#include "TalvernAudioCodec.h"
#include "wavpack_exports.h"

struct WavpackPlugin {
    void *handle = nullptr;
    std::string error;

    const char *(*GetPluginVersion)() = nullptr;
    TalvernAudioCodec *(*CreateCodec)() = nullptr;
    void (*DestroyCodec)(TalvernAudioCodec *) = nullptr;

    // The decoder's exports, typed by their declarations.
    decltype(&WavpackOpenFileInput) OpenFileInput = nullptr;
    decltype(&WavpackGetMode) GetMode = nullptr;
    decltype(&WavpackGetNumSamples) GetNumSamples = nullptr;
    decltype(&WavpackGetSampleIndex) GetSampleIndex = nullptr;
    decltype(&WavpackGetNumErrors) GetNumErrors = nullptr;
    decltype(&WavpackLossyBlocks) LossyBlocks = nullptr;
    decltype(&WavpackGetNumPassedOverBlocks) GetNumPassedOverBlocks = nullptr;
    decltype(&WavpackGetSampleRate) GetSampleRate = nullptr;
    decltype(&WavpackGetNumChannels) GetNumChannels = nullptr;
    decltype(&WavpackGetBitsPerSample) GetBitsPerSample = nullptr;
    decltype(&WavpackGetBytesPerSample) GetBytesPerSample = nullptr;
    decltype(&WavpackGetReducedChannels) GetReducedChannels = nullptr;
    decltype(&WavpackGetMD5Sum) GetMD5Sum = nullptr;
    decltype(&WavpackUnpackSamples) UnpackSamples = nullptr;

    // The process's one decoder context. Every open returns its address, so load() learns it by
    // an open of a silent block; the queries then follow whatever stream a codec binds later,
    // for what the codec does not answer.
    WavpackContext *context = nullptr;

    WavpackPlugin() = default;
    WavpackPlugin(const WavpackPlugin &) = delete;
    WavpackPlugin &operator=(const WavpackPlugin &) = delete;
    ~WavpackPlugin();

    // Opens the library at path, resolves every name and learns the context; false (with error
    // set) on any failure.
    bool load(const char *path);

  private:
    bool learn_context();
};

// The names a WavPack plug-in exports, in the order of the loader's fields.
extern const char *const wavpack_plugin_exports[];
extern const int wavpack_plugin_export_count;
