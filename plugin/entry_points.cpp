// The three entry points the host finds by name.
#include "codec.h"

#define PLUGIN_API extern "C" __attribute__((visibility("default")))

// The plug-in's version; callable at any time.
PLUGIN_API const char *_TalvernAudioCodec_Plugin_GetPluginVersion()
{
    return "2.0.24";
}

// A new codec, owned by the caller; allocation failure reaches the caller as std::bad_alloc.
PLUGIN_API TalvernAudioCodec *_TalvernAudioCodec_Plugin_CreateCodec()
{
    return new TalvernAudioCodecWAVPACK;
}

// Destroys a codec made by CreateCodec; null is ignored.
PLUGIN_API void _TalvernAudioCodec_Plugin_DestroyCodec(TalvernAudioCodec *codec)
{
    delete codec;
}
