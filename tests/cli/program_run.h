// What the tests of talvern-decode share: running a program (with a limit on how long it may
// take), what a run gave, and the bytes they compare its outputs with.
#pragma once

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A run's exit status (128 + the signal, when a signal ended it; -1 when it could not be started
// or waited for) and its standard output and error.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The longest a run may take: a program that still runs then is taken to hang, and killed (its
// status is 128 + SIGKILL).
constexpr int HANG_SECONDS = 60;

// The status of a run that was to be held to folder modes as root but could not drop the right.
constexpr int CANNOT_DROP_PRIVILEGE = 99;

// How a program is run. Its standard input: the bytes of input through a pipe, written in pieces
// while the program reads them (as `cat FILE | program` gives them; a program that stops reading
// gets no more), or the file stdin_path, or else nothing (/dev/null). Its standard output and
// error: gathered through pipes, or into the regular files stdout.txt and stderr.txt of
// capture_folder, as a shell's redirection gives them; standard output goes to the file
// stdout_path or to the descriptor stdout_fd instead when one is given, and is not gathered then.
// With a terminal, the program's standard input and error are a terminal of that size instead,
// and what it shows there is gathered as its standard error. Core dumps are off.
struct RunSetup {
    std::optional<std::vector<uint8_t>> input;
    std::string stdin_path;
    std::filesystem::path capture_folder;
    std::string stdout_path;
    int stdout_fd = -1;
    rlim_t file_size = 0;              // RLIMIT_FSIZE in bytes, 0 for none
    bool without_dac_override = false; // held to folder modes even when run as root
    bool default_sigpipe = false;      // SIGPIPE as a shell gives it, even where this process ignores it
    std::optional<winsize> terminal;
};

// A program started and left running. Its outputs gathered through pipes are read only by
// finish(), so a program left running while a test waits for it writes them to a capture folder.
// One still running when this ends is killed.
struct StartedProgram {
    pid_t pid = -1;

    // Starts words[0] (found on PATH) with the rest as its arguments.
    StartedProgram(const std::vector<std::string> &words, RunSetup setup = {});
    ~StartedProgram();
    StartedProgram(const StartedProgram &) = delete;
    StartedProgram &operator=(const StartedProgram &) = delete;

    // Feeds its input, gathers its outputs and waits for its end, until HANG_SECONDS after its start.
    ProgramRun finish();

  private:
    // Writes the next piece of the input, as far as the pipe takes it.
    void give_input();

    RunSetup setup;
    std::chrono::steady_clock::time_point deadline;
    int out = -1;  // the read end of its standard output's pipe
    int err = -1;  // and of its standard error's
    int feed = -1; // the write end of its standard input's pipe
    size_t fed = 0;
};

// Runs the program to its end: StartedProgram(words, setup).finish().
ProgramRun run_program(const std::vector<std::string> &words, const RunSetup &setup = {});

// The run as text, for the message of a failed check.
std::string describe(const ProgramRun &run);

// The file's bytes; none when it cannot be read.
std::vector<uint8_t> read_bytes(const std::filesystem::path &path);

// Every PCM byte the plug-in delivers for the file, read through a bound codec as a host reads it.
std::vector<uint8_t> delivered_bytes(const std::filesystem::path &path);
