#include "plugin_loader.h"

#include <dlfcn.h>

#include "streams.h"

namespace {

// A mono 16-bit block of four silent frames, which any WavPack decoder opens.
constexpr uint8_t SILENT_BLOCK[] = {
    'w',  'v',  'p',  'k',  36, 0, 0, 0, // ckSize: 44 bytes in all
    0x07, 0x04, 0,    0,                 // version 0x407, track and index
    4,    0,    0,    0,                 // total_samples
    0,    0,    0,    0,                 // block_index
    4,    0,    0,    0,                 // block_samples
    0x05, 0x18, 0x80, 0x04,              // 2 bytes, mono, first and last block, 44100 Hz
    0,    0,    0,    0,                 // crc
    0x05, 0x03, 0,    0,    0,  0, 0, 0, // medians 0
    0x0A, 0x01, 0x07, 0,                 // bitstream: a run of four zeros
};

} // namespace

const char *const wavpack_plugin_exports[] = {
    "_TalvernAudioCodec_Plugin_GetPluginVersion",
    "_TalvernAudioCodec_Plugin_CreateCodec",
    "_TalvernAudioCodec_Plugin_DestroyCodec",
    "WavpackOpenFileInput",
    "WavpackGetMode",
    "WavpackGetNumSamples",
    "WavpackGetSampleIndex",
    "WavpackGetNumErrors",
    "WavpackLossyBlocks",
    "WavpackGetNumPassedOverBlocks",
    "WavpackGetSampleRate",
    "WavpackGetNumChannels",
    "WavpackGetBitsPerSample",
    "WavpackGetBytesPerSample",
    "WavpackGetReducedChannels",
    "WavpackGetMD5Sum",
    "WavpackUnpackSamples",
    "native_to_little_endian",
};
const int wavpack_plugin_export_count = sizeof wavpack_plugin_exports / sizeof wavpack_plugin_exports[0];

WavpackPlugin::~WavpackPlugin()
{
    // A load() that fails after dlopen leaves the handle set, so the library is closed here in
    // that case too.
    if (handle)
        dlclose(handle);
}

// F is deduced from the field passed in, so the cast follows the field's declaration; dlsym itself
// checks no signature.
template <typename F> static bool resolve(void *handle, const char *name, F &function, std::string &error)
{
    function = reinterpret_cast<F>(dlsym(handle, name));
    if (!function)
        error = std::string("missing entry point ") + name;
    return function != nullptr;
}

bool WavpackPlugin::load(const char *path)
{
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = why ? why : "cannot load the plug-in";
        return false;
    }
    return resolve(handle, "_TalvernAudioCodec_Plugin_GetPluginVersion", GetPluginVersion, error) &&
           resolve(handle, "_TalvernAudioCodec_Plugin_CreateCodec", CreateCodec, error) &&
           resolve(handle, "_TalvernAudioCodec_Plugin_DestroyCodec", DestroyCodec, error) &&
           resolve(handle, "WavpackOpenFileInput", OpenFileInput, error) &&
           resolve(handle, "WavpackGetMode", GetMode, error) &&
           resolve(handle, "WavpackGetNumSamples", GetNumSamples, error) &&
           resolve(handle, "WavpackGetSampleIndex", GetSampleIndex, error) &&
           resolve(handle, "WavpackGetNumErrors", GetNumErrors, error) &&
           resolve(handle, "WavpackLossyBlocks", LossyBlocks, error) &&
           resolve(handle, "WavpackGetNumPassedOverBlocks", GetNumPassedOverBlocks, error) &&
           resolve(handle, "WavpackGetSampleRate", GetSampleRate, error) &&
           resolve(handle, "WavpackGetNumChannels", GetNumChannels, error) &&
           resolve(handle, "WavpackGetBitsPerSample", GetBitsPerSample, error) &&
           resolve(handle, "WavpackGetBytesPerSample", GetBytesPerSample, error) &&
           resolve(handle, "WavpackGetReducedChannels", GetReducedChannels, error) &&
           resolve(handle, "WavpackGetMD5Sum", GetMD5Sum, error) &&
           resolve(handle, "WavpackUnpackSamples", UnpackSamples, error) && learn_context();
}

bool WavpackPlugin::learn_context()
{
    TalvernMemoryStream silent(SILENT_BLOCK, sizeof SILENT_BLOCK);
    // Zeroed so that the text appended to error below is a terminated string even when the open
    // writes no message.
    char message[ERROR_MESSAGE_SIZE] = {};
    context = OpenFileInput(&silent, message);
    if (!context)
        error = std::string("the plug-in does not open a silent block: ") + message;
    return context != nullptr;
}
