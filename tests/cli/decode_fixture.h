// What the tests of talvern-decode run as a user runs it share: a fixture with a folder of its
// own, the program and the test writer run with their outputs in files of that folder, the PCM
// the streams are written from, and WAV outputs and reports read back.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "program_run.h"

using Bytes = std::vector<uint8_t>;

std::string read_text(const std::filesystem::path &path);
void write_text(const std::filesystem::path &path, const std::string &text);

// The words that run program with args.
std::vector<std::string> words_of(const std::string &program, const std::vector<std::string> &args);

// Opens the FIFO for writing once the program opens it for reading; -1 if it ends first or
// takes more than ten seconds.
int open_when_read(const std::filesystem::path &fifo, pid_t reader);

struct Wav {
    bool opened = false;
    SF_INFO info{};
    Bytes data; // the bytes of the data chunk
};

Wav read_wav(const std::filesystem::path &path);

std::set<std::string> listing(const std::filesystem::path &folder);

// Frames of a tone with a little noise in the layout ReadBytes delivers (8-bit samples
// unsigned, little-endian), the low shift bits clear. Floats are 16-bit values over 32768, as
// audio editors store them and the writer codes them without loss.
Bytes make_pcm(int channels, int bytes_per_sample, bool is_float, int shift, uint32_t frames);

// A sample form the writer writes from make_pcm's PCM: channels, bytes per sample, float or
// not, shift, and the writer's options for it.
struct WrittenForm {
    const char *name;
    int channels;
    int bytes;
    bool is_float;
    int shift;
    std::vector<std::string> writer_options;
};

// The lossless forms of every sample layout.
extern const WrittenForm mono8_form;
extern const WrittenForm joint16_form;
extern const WrittenForm shifted24_form;
extern const WrittenForm mono32_form;
extern const WrittenForm float_form;

// The report of a result that is not the whole original: head names the input (and its output),
// details give the frames (and format) and the checks.
std::string not_whole(const std::string &head, const std::string &details);

// A batch's output without its closing summary line, whose times vary; the line must start with
// "talvern-decode: " and the counts given.
std::string without_summary(const std::string &out, const std::string &counts);

class Cli : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A run whose standard output and error go to the files stdout.txt and stderr.txt of the root
    // folder, as a shell's redirection sends them.
    RunSetup captured(RunSetup setup = {}) const;

    ProgramRun run(const std::string &program, const std::vector<std::string> &args,
                   const RunSetup &setup = {});
    ProgramRun decode(const std::vector<std::string> &args, const RunSetup &setup = {});

    // Runs talvern-decode with the bytes on its standard input through a pipe, as `cat FILE |
    // talvern-decode` gives them.
    ProgramRun decode_piped(const std::vector<std::string> &args, const Bytes &input);

    // sox reads the WAV and counts its frames.
    void expect_sox_accepts(const std::filesystem::path &wav, uint64_t frames);

    // Writes pcm to work/NAME.raw and the stream that talvern-wvwrite makes of it with the given
    // options to work/NAME.wv; false when the writer fails.
    bool write_stream(const std::string &name, const Bytes &pcm, const std::vector<std::string> &options,
                      std::filesystem::path &stream);

    // A valid stream of one second, stereo 16-bit at 44100 Hz, written into the work folder.
    bool sample_stream(std::filesystem::path &path);

    // A FIFO in the work folder; a write to it that the program no longer reads fails instead of
    // ending the test.
    std::filesystem::path make_fifo(const std::string &name);

    std::filesystem::path write_file(const std::string &name, const Bytes &bytes);

    std::filesystem::path root;
    std::filesystem::path work;
};
