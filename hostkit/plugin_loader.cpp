#include "plugin_loader.h"

#include <dlfcn.h>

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
    if (handle)
        dlclose(handle);
}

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
           resolve(handle, "WavpackGetSampleRate", GetSampleRate, error) &&
           resolve(handle, "WavpackGetNumChannels", GetNumChannels, error) &&
           resolve(handle, "WavpackGetBitsPerSample", GetBitsPerSample, error) &&
           resolve(handle, "WavpackGetBytesPerSample", GetBytesPerSample, error) &&
           resolve(handle, "WavpackGetReducedChannels", GetReducedChannels, error) &&
           resolve(handle, "WavpackGetMD5Sum", GetMD5Sum, error) &&
           resolve(handle, "WavpackUnpackSamples", UnpackSamples, error);
}
