// One input through the plug-in: bound, then described, verified or decoded into an output.
#pragma once

#include <string>

#include "options.h"
#include "plugin_loader.h"

// The plug-in and the one codec that every input is bound to in turn.
struct Host {
    WavpackPlugin &plugin;
    TalvernAudioCodec *codec;
    const Options &options;
};

// Does what the options ask with one input. Failures are reported on standard error as one line
// naming the file; the result is false for them and for streams with checksum errors.
bool process_input(const Host &host, const std::string &input);
