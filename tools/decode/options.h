// The command line of talvern-decode.
#pragma once

#include <string>
#include <vector>

enum class Action { decode, info, verify, help, version };

struct Options {
    Action action = Action::decode;
    bool raw = false;      // bare PCM bytes instead of WAV
    bool force = false;    // replace existing outputs
    bool quiet = false;    // nothing on standard output or error but failures
    std::string output;    // -o: the output of the single input, "-" for standard output
    std::string directory; // -d: the folder of the outputs
    std::string plugin;    // --plugin: another build of the plug-in
    std::vector<std::string> inputs;
};

// Fills options from the arguments; returns "" on success, else a one-line usage error.
std::string parse_options(int argc, char **argv, Options &options);

extern const char usage_text[];
