// talvern-decode's outputs as users of audio tools expect them: every format read back, FLAC
// through Debian's flac, pipes that stream, devices, the progress line in a real terminal, tags,
// and batches side by side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio_read.h"
#include "program_run.h"
#include "streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a program with its standard output and error gathered through pipes; stdin_path, when
// given, becomes its standard input.
ProgramRun run(const std::vector<std::string> &words, const std::string &stdin_path = "")
{
    // Two pipes keep the two texts apart, so a test can check standard error alone. When no pipe
    // can be made, the returned run keeps its default status of -1, which is no program's exit
    // status.
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (!stdin_path.empty()) {
            const int in = open(stdin_path.c_str(), O_RDONLY);
            dup2(in, STDIN_FILENO);
        }
        // The copies made by dup2 stay open as descriptors 1 and 2. The four originals go, so the
        // program does not inherit spare pipe ends.
        close(out[0]), close(err[0]), close(out[1]), close(err[1]);
        std::vector<char *> argv;
        for (const std::string &word : words)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        // execvp searches PATH, which lets tests name flac and sh without a folder. It returns
        // only on failure; _exit then ends the child without running the test program's exit
        // handlers or flushing its copied buffers, and 127 tells callers that the program could
        // not be started.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its own writing ends: read reports the end of a pipe only once no
    // process holds its writing end, so the loop below would otherwise wait forever.
    close(out[1]), close(err[1]);
    ProgramRun ran;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&ran.out, &ran.err};
    // Both pipes are drained together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full, with neither process able to go on.
    for (int open_pipes = 2; open_pipes > 0;) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            // poll skips an entry whose descriptor is negative and clears its revents, so a
            // finished pipe stays in the array without being read again. A hang-up also sets
            // revents, though only POLLIN was asked for, and the read below then finds the end.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    // Waiting comes after both pipes have ended, so a child with much to say is not left stuck on
    // a full pipe while the parent waits for its exit.
    waitpid(pid, &status, 0);
    // A program ended by SIGSEGV, signal 11 on Linux, gives 139, which cannot pass for the 0, 1 or
    // 2 the tests expect.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

void put_file(const fs::path &path, const void *bytes, size_t size)
{
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // program started next finds the whole file.
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char *>(bytes), static_cast<std::streamsize>(size));
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Gives each test a fresh folder for its streams and outputs, which is why tests may count the
// folder's entries to find leftovers.
class Outputs : public ::testing::Test {
  protected:
    void SetUp() override
    {
        work = new_temporary_folder("outputs");
        // A fatal failure in SetUp keeps the test body from running, so no test builds its paths
        // on an empty folder name.
        ASSERT_FALSE(work.empty());
    }
    void TearDown() override { fs::remove_all(work); }

    ProgramRun decode(std::vector<std::string> args, const std::string &stdin_path = "")
    {
        // args is the function's own copy, so putting the program in front leaves a caller's table
        // of cases unchanged.
        args.insert(args.begin(), TALVERN_DECODE);
        return run(args, stdin_path);
    }

    // A stream of a tone with a little noise from the test writer: seconds long, in the given
    // layout; false when the writer fails.
    bool written_stream(const std::string &name, double seconds, int bytes_per_sample, bool is_float,
                        fs::path &stream, uint32_t seed = 1)
    {
        // The rate is fixed at 44100 Hz: 0.2 seconds give 8820 frames, a count that the device
        // test looks for in the report line.
        const auto frames = static_cast<uint32_t>(seconds * 44100);
        Bytes pcm;
        uint32_t noise = seed;
        for (uint32_t i = 0; i < frames; ++i)
            for (int channel = 0; channel < 2; ++channel) {
                // The generator relies on unsigned wrap-around, which C++ defines, and repeats
                // exactly for a given seed. The level below uses its upper 16 bits, since the low
                // bits of such a generator repeat after short periods.
                noise = noise * 1664525u + 1013904223u;
                // The tone reaches 0.5 and the noise adds at most 0.005, so no sample comes near
                // full scale. The channel and the seed both change the pitch: seed 1 advances
                // 0.021 radians per frame on the left and 0.031 on the right, so swapped channels
                // or swapped streams show.
                const double level = 0.5 * std::sin(i * (0.02 + 0.01 * channel + 0.001 * seed)) +
                                     0.01 * ((noise >> 16) / 65536.0 - 0.5);
                uint32_t bits;
                if (is_float) {
                    // Rounding to 16-bit steps before dividing by 32768, a power of two, gives
                    // values that a float holds exactly. memcpy then takes the bit pattern without
                    // breaking the aliasing rules.
                    const float value = static_cast<float>(std::lround(level * 32767)) / 32768.0f;
                    std::memcpy(&bits, &value, sizeof bits);
                } else {
                    // Full scale is 127, 32767 or 8388607 for 1, 2 or 3 bytes. A negative sample
                    // wraps to its two's complement when made unsigned, so its low bytes are the
                    // right ones to store.
                    bits = static_cast<uint32_t>(
                        std::lround(level * (std::ldexp(1.0, 8 * bytes_per_sample - 1) - 1)));
                    // One-byte samples are stored unsigned around 128: a level of -0.5 rounds to
                    // -64 and becomes 64.
                    if (bytes_per_sample == 1)
                        bits += 128;
                }
                // The low byte goes first, whatever the machine's own byte order: a 16-bit -2 is
                // stored as FE FF.
                for (int byte = 0; byte < bytes_per_sample; ++byte)
                    pcm.push_back(static_cast<uint8_t>(bits >> (8 * byte)));
            }
        const fs::path raw = work / (name + ".pcm");
        put_file(raw, pcm.data(), pcm.size());
        stream = work / (name + ".wv");
        std::vector<std::string> args{TALVERN_WVWRITE, "--bytes", std::to_string(bytes_per_sample)};
        // The float form replaces the whole argument list, so --bytes is not passed along with
        // --float.
        if (is_float)
            args = {TALVERN_WVWRITE, "--float"};
        args.insert(args.end(), {raw, stream});
        const ProgramRun written = run(args);
        EXPECT_EQ(written.status, 0) << describe(written);
        // Only the .wv file may stay behind, because tests that count the folder's entries would
        // take the raw file for a leftover of the decoder.
        fs::remove(raw);
        return written.status == 0;
    }

    fs::path work;
};

const std::string corpus_tagged = "musictag_440Hz.wv";

} // namespace

TEST_F(Outputs, EveryFormatHoldsWhatThePluginDelivers)
{
    // The width stays with each stream because read_audio needs it to give the samples back in the
    // layout that delivered_bytes uses. The three candidates cover 3, 1 and 2 bytes per sample.
    std::vector<std::pair<fs::path, int>> streams; // stream, bytes per sample
    fs::path written;
    if (written_stream("deep", 0.5, 3, false, written))
        streams.emplace_back(written, 3);
    if (written_stream("byte", 0.5, 1, false, written))
        streams.emplace_back(written, 1);
    if (!corpus_dir().empty())
        streams.emplace_back(corpus_dir() + "/" + corpus_tagged, 2);
    if (streams.empty())
        GTEST_SKIP() << "neither the stream writer nor the corpus of real WavPack files is at hand";
    // In the first seven cases the output's extension alone chooses the format. In the last two
    // the extension names no format, so --format has to decide, once in capital letters.
    const struct {
        std::vector<std::string> args;
        const char *extension;
        int major; // 0: raw
    } cases[] = {
        {{}, ".wav", SF_FORMAT_WAV},
        {{}, ".rf64", SF_FORMAT_RF64},
        {{}, ".flac", SF_FORMAT_FLAC},
        {{}, ".aiff", SF_FORMAT_AIFF},
        {{}, ".caf", SF_FORMAT_CAF},
        {{}, ".w64", SF_FORMAT_W64},
        {{}, ".raw", 0},
        {{"--format", "flac"}, ".audio", SF_FORMAT_FLAC},
        {{"--format", "AIFF"}, ".out", SF_FORMAT_AIFF},
    };
    for (const auto &[stream, bytes] : streams) {
        // The reference is what the plug-in delivers for the stream, not the samples handed to the
        // writer, so the comparison also works for the corpus file, whose source samples are not
        // at hand.
        const Bytes pcm = delivered_bytes(stream);
        ASSERT_FALSE(pcm.empty());
        for (const auto &c : cases) {
            SCOPED_TRACE(stream.filename().string() + " as " + c.extension);
            const fs::path output = work / (std::string("out") + c.extension);
            std::vector<std::string> args = c.args;
            // The output names do not depend on the stream, so from the second stream on each run
            // meets the file left by an earlier one.
            args.insert(args.end(), {"-q", "-f", "-o", output, stream});
            const ProgramRun decoded = decode(args);
            EXPECT_EQ(decoded.status, 0) << describe(decoded);
            // Raw output has no header from which libsndfile could tell its layout, so the file's
            // bytes are compared directly.
            if (!c.major) {
                EXPECT_TRUE(read_bytes(output) == pcm);
                continue;
            }
            const AudioFile audio = read_audio(output, bytes, false);
            ASSERT_TRUE(audio.opened) << sf_strerror(nullptr);
            // The mask keeps the container type and drops the sample encoding and byte order,
            // which differ between the streams.
            EXPECT_EQ(audio.format & SF_FORMAT_TYPEMASK, c.major);
            EXPECT_TRUE(audio.pcm == pcm) << "the file holds the bytes ReadBytes delivers";
            if (c.major != SF_FORMAT_FLAC)
                continue;
            // Debian's flac decodes it to the same samples.
            const fs::path back = work / "back.wav";
            const ProgramRun flac = run({"flac", "-s", "-d", "-f", "-o", back, output});
            // 127 comes from the child in run when execvp fails. Stopping here names the missing
            // tool instead of reporting a bad decode.
            ASSERT_NE(flac.status, 127) << "flac is missing: scripts/setup.sh installs it";
            EXPECT_EQ(flac.status, 0) << describe(flac);
            EXPECT_TRUE(read_audio(back, bytes, false).pcm == pcm)
                << "flac -d gives the bytes ReadBytes delivers";
        }
    }
    // -d with --format names the outputs after the format.
    fs::create_directory(work / "into");
    // The first stream at hand is used, whichever it is: deep.wv must become into/deep.flac, its
    // .wv replaced and not kept in the name.
    const ProgramRun named = decode({"-q", "--format", "flac", "-d", work / "into", streams[0].first});
    EXPECT_EQ(named.status, 0) << describe(named);
    EXPECT_TRUE(fs::exists(work / "into" / (streams[0].first.stem().string() + ".flac")));
}

TEST_F(Outputs, StreamsAFormatCannotHoldAreRefusedBeforeDecoding)
{
    fs::path floats, sample;
    ASSERT_TRUE(written_stream("floats", 0.2, 4, true, floats));
    ASSERT_TRUE(written_stream("sample", 0.2, 2, false, sample));
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-o", work / "out.flac", floats},
         floats.string() +
             ": cannot be written as FLAC: FLAC holds integer samples, the stream has 32-bit float samples "
             "(WAV, CAF or W64 hold them)"},
        {{"--format", "flac", "-d", work, floats},
         floats.string() +
             ": cannot be written as FLAC: FLAC holds integer samples, the stream has 32-bit float samples "
             "(WAV, CAF or W64 hold them)"},
        {{"-o", work / "out.mp3", sample},
         sample.string() + ": the extension of " + (work / "out.mp3").string() +
             " names no format written here: --format chooses one of wav, rf64, flac, aiff, caf, w64, raw"},
    };
    const auto before = std::distance(fs::directory_iterator(work), fs::directory_iterator());
    for (const auto &c : cases) {
        const ProgramRun refused = decode(c.args);
        EXPECT_EQ(refused.status, 1) << describe(refused);
        EXPECT_EQ(refused.err, "talvern-decode: " + c.line + "\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), before)
            << "nothing is written";
    }
    const ProgramRun usage = decode({"--format", "mp3", sample});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err,
              "talvern-decode: --format takes one of wav, rf64, flac, aiff, caf, w64, raw, not mp3 "
              "(--help lists the options)\n");
}

TEST_F(Outputs, StandardOutputGetsItsFirstBytesWhileTheStreamIsStillDecoding)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("long", 20, 2, false, stream));
    // The reference for the bytes to be streamed is the same stream decoded to a file first;
    // without -o the output lands beside its input.
    const ProgramRun to_file = decode({"-q", stream});
    ASSERT_EQ(to_file.status, 0) << describe(to_file);
    const Bytes wav = read_bytes(work / "long.wav");
    const Bytes input = read_bytes(stream);

    // The input comes through a FIFO: the decoder can go no further than the bytes given to it.
    const fs::path fifo = work / "live.wv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]), close(out[1]);
        // The null that ends the list is cast because execl takes variable arguments, where a bare
        // nullptr or 0 is not sure to be passed as a char pointer.
        execl(TALVERN_DECODE, TALVERN_DECODE, "-q", "-c", fifo.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // If the decoder ends early, the feeder's write must fail and be reported, not kill the test
    // program. The signal is ignored after the fork, so this decoder does not inherit the setting.
    std::signal(SIGPIPE, SIG_IGN);
    // Opening a FIFO for writing blocks until a reader opens it, so this line also waits for the
    // decoder to reach its input.
    const int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // The feeder gives all but the last third of the input, then waits for the word to give the
    // rest, while the output is read here.
    const size_t held_back = input.size() / 3;
    std::promise<void> go;
    // Feeding needs a thread of its own: a write blocks once the FIFO is full, and the decoder
    // stops reading when its output pipe is full. One thread doing both jobs could wait on itself.
    std::thread feeder([&, rest = go.get_future()]() mutable {
        const size_t first = input.size() - held_back;
        // A blocking write to a FIFO returns after the last byte is taken unless it fails or is
        // interrupted, so one call per part is enough and a short count means trouble.
        bool fed = write(feed, input.data(), first) == static_cast<ssize_t>(first);
        rest.wait();
        fed = fed && write(feed, input.data() + first, held_back) == static_cast<ssize_t>(held_back);
        // Closing the only writing end is what tells the decoder that its input is complete.
        close(feed);
        EXPECT_TRUE(fed);
    });

    // A whole third of the input is still held back: whatever arrives now was streamed.
    Bytes received(256 * 1024);
    size_t got = 0;
    while (got < received.size()) {
        // A decoder that held its output until the input was complete would send nothing here. The
        // 30-second limit then ends the loop and lets the checks below fail instead of hanging.
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 30000) != 1)
            break;
        const ssize_t n = read(out[0], received.data() + got, received.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // waitpid with WNOHANG gives 0 while the child still runs. The checks from here to the join
    // are EXPECT and not ASSERT, because returning with the thread unjoined would end the whole
    // test program.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the decoder is still waiting for its input";
    EXPECT_EQ(got, received.size()) << "256 KiB of audio arrive before the input is complete";
    // Only the bytes that came are compared, so this check still says something when fewer than
    // 256 KiB arrived.
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + static_cast<ptrdiff_t>(got), wav.begin()));

    // The order matters: released any earlier, the rest of the input could account for the bytes
    // counted above.
    go.set_value();
    for (;;) {
        // Room for another 64 KiB is added before each read; the surplus is cut off after the
        // join, so that the final comparison sees only bytes that arrived.
        received.resize(got + 65536);
        const ssize_t n = read(out[0], received.data() + got, 65536);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    feeder.join();
    received.resize(got);
    close(out[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    // The header is compared too, so the one sent ahead of the audio must already hold what the
    // finished file's header holds.
    EXPECT_TRUE(received == wav) << "standard output carries the file's bytes";
}

TEST_F(Outputs, DevicesAreWrittenDirectly)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("sample", 0.2, 2, false, stream));
    for (const char *format : {"wav", "flac", "raw"}) {
        const ProgramRun decoded = decode({"--format", format, "-o", "/dev/null", stream});
        EXPECT_EQ(decoded.status, 0) << describe(decoded);
        // rfind with position 0 matches only at the very start, so this asks whether the report
        // begins with the text.
        EXPECT_EQ(decoded.out.rfind(stream.string() + " -> /dev/null: 8820 frames", 0), 0u) << decoded.out;
    }
    // The one entry is the stream itself, as written_stream removes its raw file.
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1)
        << "no temporary file";
}

TEST_F(Outputs, ProgressLineFitsA40ColumnTerminal)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("sample", 2, 2, false, stream));
    // The name has 91 characters, more than twice the terminal's width, so it cannot be shown
    // whole.
    const fs::path long_name = work / (std::string(88, 'n') + ".wv");
    fs::rename(stream, long_name);

    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 40;
    // The child gets the new terminal, 40 columns wide, as its standard input, output and error,
    // so the decoder meets a real terminal and can ask for its width.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Standard output is sent away so that the report line does not mix with the progress
        // line; what the terminal shows is standard error.
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        execl(TALVERN_DECODE, TALVERN_DECODE, "-d", work.c_str(), long_name.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string shown_text;
    for (;;) {
        char chunk[4096];
        const ssize_t got = read(terminal, chunk, sizeof chunk);
        // On Linux, reading the terminal's controlling side fails with EIO once the child has
        // closed the other side, where a pipe would give 0. Either one ends the loop.
        if (got <= 0)
            break;
        shown_text.append(chunk, static_cast<size_t>(got));
    }
    close(terminal);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0) << shown_text;

    // Every update starts at the line's start and ends by clearing the rest of it.
    const std::string clear = "\033[K";
    size_t updates = 0;
    for (size_t start = shown_text.find('\r'); start != std::string::npos;
         start = shown_text.find('\r', start + 1)) {
        const size_t end = shown_text.find(clear, start);
        ASSERT_NE(end, std::string::npos) << shown_text;
        // The text between the carriage return and the clearing code is the line as shown: in
        // "\rab\033[K" start is 0 and end is 3, which leaves the two characters "ab".
        const std::string line = shown_text.substr(start + 1, end - start - 1);
        // At most 39 characters are allowed, because a terminal may wrap once its last column is
        // filled, and a carriage return would then go back only to the start of the second row.
        EXPECT_LT(line.size(), 40u) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // A lone clearing has an empty line and is not counted, so the count shows that text was
        // really drawn.
        updates += !line.empty();
    }
    EXPECT_GE(updates, 1u) << "the line is drawn at least once";
    // Cleared at the end: nothing is left after the last clearing.
    EXPECT_EQ(shown_text.substr(shown_text.size() - 4), "\r" + clear) << shown_text;
}

TEST_F(Outputs, TagsAreListedAndCarriedIntoWavAndFlac)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string input = corpus_dir() + "/" + corpus_tagged;
    const ProgramRun info = decode({"--info", input});
    EXPECT_EQ(info.status, 0) << describe(info);
    for (const char *line :
         {"Tags (APEv2): 13 items\n", "  Title: 440Hz\n", "  Artist: Maths\n", "  Album: Source of Sound\n",
          "  Track: 1/1\n", "  Lyrics: And malt does more than Milton can.\\nTo justify God's ways to man.\n",
          "  Cover Art (Front): binary, 13042 bytes (a picture in FLAC outputs)\n"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;

    const std::map<std::string, std::string> all = {
        {"title", "440Hz"},     {"artist", "Maths"},   {"album", "Source of Sound"},        {"date", "2019"},
        {"tracknumber", "1/1"}, {"genre", "Analytic"}, {"comment", "sin(2 * pi * 440 * t)"}};
    for (const char *name : {"out.wav", "out.flac", "out.aiff"}) {
        SCOPED_TRACE(name);
        const ProgramRun decoded = decode({"-q", "-o", work / name, input});
        EXPECT_EQ(decoded.status, 0) << describe(decoded);
        const AudioFile audio = read_audio(work / name, 2, false);
        for (auto [field, text] : all) {
            // FLAC's TRACKNUMBER holds the number, TRACKTOTAL the total.
            if (std::string(name) == "out.flac" && field == "tracknumber")
                text = "1";
            // AIFF has no fields for album, date, track or genre.
            if (std::string(name) == "out.aiff" && field != "title" && field != "artist" &&
                field != "comment")
                continue;
            EXPECT_EQ(audio.tags.count(field) ? audio.tags.at(field) : "(none)", text) << field;
        }
        EXPECT_TRUE(audio.pcm == delivered_bytes(input));
    }

    // Through a pipe the tag, after the audio, is never seen.
    const ProgramRun piped = run({"sh", "-c",
                                  std::string("cat '") + input + "' | " + TALVERN_DECODE + " -o " +
                                      (work / "piped.wav").string() + " -"});
    EXPECT_EQ(piped.status, 0) << describe(piped);
    EXPECT_NE(
        piped.err.find("talvern-decode: standard input: tags were not carried: they lie after the audio, "
                       "and the input is read once\n"),
        std::string::npos)
        << piped.err;
    EXPECT_TRUE(read_audio(work / "piped.wav", 2, false).tags.empty());
}

TEST_F(Outputs, DamagedTagIsIgnoredWithOneWarning)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("sample", 0.2, 2, false, stream));
    // A footer whose tag claims 32 MiB.
    unsigned char footer[32] = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0, 0, 0, 0, 0x02, 1};
    std::ofstream(stream, std::ios::binary | std::ios::app).write(reinterpret_cast<const char *>(footer), 32);
    const ProgramRun decoded = decode({stream});
    // A tag that cannot be used costs only a warning: the status stays 0. The size quoted below is
    // 32 MiB, twice what is read.
    EXPECT_EQ(decoded.status, 0) << describe(decoded);
    EXPECT_EQ(decoded.err,
              "talvern-decode: " + stream.string() +
                  ": warning: its APEv2 tag is ignored: it gives itself 33554432 bytes, more than the "
                  "16 MiB read\n");
    EXPECT_TRUE(read_audio(work / "sample.wav", 2, false).pcm == delivered_bytes(stream));
}

TEST_F(Outputs, SideBySideDecodingGivesTheSameOutputsAndStatus)
{
    std::vector<std::string> inputs;
    for (uint32_t i = 0; i < 7; ++i) {
        fs::path stream;
        // Each input has its own seed, so its audio differs from the others', and outputs swapped
        // between names in the 4-job run would not match those of the first run.
        ASSERT_TRUE(written_stream("input" + std::to_string(i), 0.3, 2, false, stream, i + 1));
        inputs.push_back(stream);
    }
    const fs::path broken = work / "broken.wv";
    put_file(broken, "not audio", 9);
    // The broken input stands fourth, between good ones, so the test also shows that a failure
    // neither stops the later inputs nor disturbs their order.
    inputs.insert(inputs.begin() + 3, broken);

    std::vector<Bytes> first;
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const fs::path folder = work / (std::string("j") + jobs);
        fs::create_directory(folder);
        std::vector<std::string> args{"-j", jobs, "-d", folder};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const ProgramRun batch = decode(args);
        // One failed input makes the whole batch exit with 1, although the other seven are
        // decoded.
        EXPECT_EQ(batch.status, 1) << describe(batch);
        EXPECT_EQ(count_of(batch.err, broken.string()), 1u) << batch.err;
        EXPECT_EQ(std::count(batch.err.begin(), batch.err.end(), '\n'), 1) << batch.err;
        // Seven inputs of 0.3 seconds make the 2.100 s; the broken one adds nothing.
        EXPECT_EQ(count_of(batch.out,
                           "talvern-decode: 8 inputs: 7 decoded, 1 failed, 0 with warnings; 2.100 s of "
                           "audio in "),
                  1u)
            << batch.out;
        // One report line per decoded input, whole, in the inputs' order.
        size_t at = 0;
        for (const std::string &input : inputs) {
            if (input == broken.string())
                continue;
            // Each search starts behind the previous match, so a line printed ahead of its turn is
            // not found. After a miss the position stays, so one missing line does not make the
            // following ones fail.
            const size_t line = batch.out.find(input + " -> ", at);
            EXPECT_NE(line, std::string::npos) << input << " in\n" << batch.out;
            at = line == std::string::npos ? at : line + 1;
        }
        std::vector<Bytes> outputs;
        for (uint32_t i = 0; i < 7; ++i)
            outputs.push_back(read_bytes(folder / ("input" + std::to_string(i) + ".wav")));
        if (first.empty())
            first = outputs;
        else
            EXPECT_TRUE(outputs == first);
        // read_bytes gives nothing for a missing file, so two runs without outputs would compare
        // equal; this check rules that out for the first input.
        EXPECT_FALSE(outputs[0].empty());
    }
}
