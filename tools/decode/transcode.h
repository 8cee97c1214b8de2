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

// What one input gave, for the summary of a batch.
struct InputOutcome {
    bool done = false;   // decoded (or described) completely, every check passed
    bool warned = false; // a damaged tag was passed over
    double audio_seconds = 0;
};

// Does what the options ask with one input. Failures are reported on standard error as one line
// naming the file; the result (outcome.done) is false for them and for results short of the whole
// original.
bool process_input(const Host &host, const std::string &input, InputOutcome &outcome);
