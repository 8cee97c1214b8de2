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
    bool done = false;               // decoded (or described) completely, every check passed
    bool warned = false;             // a damaged tag was passed over
    uint64_t audio_milliseconds = 0; // of the output kept (or the audio verified)
};

// Where the output of an input goes: -o's name, else the input's name with the format's extension,
// beside it or in -d's folder.
std::string output_path(const Options &options, const std::string &input, OutputFormat format);
// The same for the format the options choose (--format, -o's extension, else WAV).
std::string planned_output(const Options &options, const std::string &input);

// Does what the options ask with one input. Failures are reported on standard error as one line
// naming the file; the result (outcome.done) is false for them and for results short of the whole
// original.
bool process_input(const Host &host, const std::string &input, InputOutcome &outcome);
