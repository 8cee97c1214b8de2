// The command line of talvern-decode.
#pragma once

#include <string>
#include <vector>

#include "flac_sink.h"
#include "output_format.h"
#include "stream_part.h"

enum class Action { decode, info, verify, help, version };

struct Options {
    Action action = Action::decode;
    OutputFormat format = OutputFormat::wav;
    bool format_chosen = false; // --format or --raw; otherwise -o's extension, or WAV
    bool force = false;         // replace existing outputs
    bool quiet = false;         // nothing on standard output or error but failures
    std::string output;         // -o: the output of the single input, "-" for standard output
    std::string directory;      // -d: the folder of the outputs
    std::string plugin;         // --plugin: another build of the plug-in
    int jobs = 1;               // -j: inputs decoded side by side, each in a child process

    int compression_level = FLAC_DEFAULT_LEVEL; // -0 .. -8, of FLAC outputs
    StreamPoint skip, until;                    // --skip, --until: the part of each input written

    std::vector<std::string> inputs;
};

// Fills options from the arguments; returns "" on success, else a one-line usage error.
std::string parse_options(int argc, char **argv, Options &options);

extern const char usage_text[];
