// What the tests of talvern-decode share: what a run of a program gave, and the bytes they
// compare its outputs with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A run's exit status (128 + the signal, when a signal ended it) and its standard output and error.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program words[0] (found on PATH) with the rest as its arguments, its standard output and
// error gathered through pipes and its standard input empty.
ProgramRun run_program(const std::vector<std::string> &words);

// The run as text, for the message of a failed check.
std::string describe(const ProgramRun &run);

// The file's bytes; none when it cannot be read.
std::vector<uint8_t> read_bytes(const std::filesystem::path &path);

// Every PCM byte the plug-in delivers for the file, read through a bound codec as a host reads it.
std::vector<uint8_t> delivered_bytes(const std::filesystem::path &path);
