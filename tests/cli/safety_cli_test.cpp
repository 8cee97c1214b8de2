// talvern-decode where a decode or an output could be lost, or exit 0 could promise more than the
// whole original: outputs to pipes and devices in every layout, signals (batches of child
// processes too), outputs that collide, standard output that fails, correction files, streams
// whose start is missing or that repeat frames, refusals of damaged headers, leading ID3v2 tags,
// durations, and the words of the reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "audio_read.h"
#include "program_run.h"
#include "stream_bytes.h"
#include "streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using stream_bytes::block_offsets;
using stream_bytes::put_le16;
using stream_bytes::put_le32;

// A run whose standard output and error go to the files stdout.txt and stderr.txt of folder.
RunSetup captured_in(const fs::path &folder)
{
    RunSetup setup;
    setup.capture_folder = folder;
    return setup;
}

void put_file(const fs::path &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> listing(const fs::path &folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// The names in the folder that start with a dot: unfinished outputs.
std::set<std::string> hidden(const fs::path &folder)
{
    std::set<std::string> names;
    for (const std::string &name : listing(folder))
        if (name[0] == '.')
            names.insert(name);
    return names;
}

Bytes joined(Bytes front, const Bytes &back)
{
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// An ID3v2.4 tag whose header gives size bytes after it (a synchsafe number), zeros within.
Bytes id3_tag(uint32_t size)
{
    Bytes tag{'I', 'D', '3', 4, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        tag.push_back(static_cast<uint8_t>((size >> shift) & 0x7F));
    tag.resize(10 + size);
    return tag;
}

// The ids of a process's children, from /proc.
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; file >> child;)
        children.push_back(child);
    return children;
}

bool process_gone(pid_t pid)
{
    // A child of the program that outlived it is reparented and reaped elsewhere, or still runs.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Whether the process holds the file open.
bool holds_open(pid_t pid, const fs::path &path)
{
    std::error_code error;
    for (const fs::directory_entry &entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error) == path)
            return true;
    }
    return false;
}

// Opens the FIFO for writing once a reader opens it; -1 after ten seconds.
int open_when_read(const fs::path &fifo)
{
    for (int tries = 0; tries < 10000; ++tries, usleep(1000)) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
    }
    return -1;
}

// Waits up to ten seconds for the condition.
template <typename Condition> bool eventually(Condition condition)
{
    for (int tries = 0; tries < 10000; ++tries, usleep(1000))
        if (condition())
            return true;
    return condition();
}

class Safety : public ::testing::Test {
  protected:
    void SetUp() override
    {
        work = new_temporary_folder("safety");
        ASSERT_FALSE(work.empty());
        std::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(work))
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(work);
    }

    ProgramRun decode(std::vector<std::string> args, const RunSetup &setup = {})
    {
        args.insert(args.begin(), TALVERN_DECODE);
        return run_program(args, setup);
    }

    // A tone with a little noise: frames of channels samples of bytes each (floats when is_float),
    // in the layout ReadBytes delivers, written by the test writer with its options as NAME.wv.
    fs::path stream(const std::string &name, uint32_t frames, int channels = 2, int bytes = 2,
                    bool is_float = false, std::vector<std::string> options = {}, uint32_t seed = 1)
    {
        Bytes pcm;
        uint32_t noise = seed;
        for (uint32_t i = 0; i < frames; ++i)
            for (int channel = 0; channel < channels; ++channel) {
                noise = noise * 1664525u + 1013904223u;
                const double level = 0.5 * std::sin(i * (0.02 + 0.01 * channel + 0.003 * seed)) +
                                     0.01 * ((noise >> 16) / 65536.0 - 0.5);
                uint32_t bits;
                if (is_float) {
                    const float value = static_cast<float>(std::lround(level * 32767)) / 32768.0f;
                    std::memcpy(&bits, &value, sizeof bits);
                } else {
                    bits = static_cast<uint32_t>(std::lround(level * (std::ldexp(1.0, 8 * bytes - 1) - 1)));
                    if (bytes == 1)
                        bits += 128;
                }
                for (int byte = 0; byte < bytes; ++byte)
                    pcm.push_back(static_cast<uint8_t>(bits >> (8 * byte)));
            }
        const fs::path raw = work / (name + ".pcm");
        put_file(raw, pcm);
        const fs::path path = work / (name + ".wv");
        // More channels than two come from the options' --groups.
        std::vector<std::string> words{TALVERN_WVWRITE};
        if (channels <= 2)
            words.insert(words.end(), {"--channels", std::to_string(channels)});
        if (is_float)
            words.push_back("--float");
        else
            words.insert(words.end(), {"--bytes", std::to_string(bytes)});
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), {raw, path});
        const ProgramRun written = run_program(words);
        EXPECT_EQ(written.status, 0) << describe(written);
        fs::remove(raw);
        return path;
    }

    fs::path file(const std::string &name, const Bytes &bytes)
    {
        const fs::path path = work / name;
        put_file(path, bytes);
        return path;
    }

    fs::path folder(const std::string &name)
    {
        const fs::path path = work / name;
        fs::create_directories(path);
        return path;
    }

    fs::path work;
};

// The report line of a result that is not the whole original.
std::string not_whole(const std::string &head, const std::string &details)
{
    return "talvern-decode: " + head + ": not the whole original: " + details + "\n";
}

} // namespace

// Every layout goes to a pipe in every format as the same bytes as to a file (FLAC: the same
// audio, its statistics unset in a pipe), at lengths around the 64 KiB pieces of the header
// worked out ahead; and to /dev/null with the same status.
// The bytes with the time libsndfile stamps into a float file's PEAK chunk (after the chunk's
// id, size and version) cleared: two writes a second apart differ there.
Bytes without_peak_time(Bytes bytes)
{
    const char id[] = {'P', 'E', 'A', 'K'};
    const auto peak = std::search(bytes.begin(), bytes.end(), id, id + 4);
    if (bytes.end() - peak >= 16)
        std::fill(peak + 12, peak + 16, 0);
    return bytes;
}

TEST_F(Safety, EveryLayoutGoesToPipesAndDevicesAsToAFile)
{
    const struct {
        int channels, bytes;
        bool is_float;
    } layouts[] = {{1, 1, false}, {2, 1, false}, {1, 2, false}, {2, 2, false}, {1, 3, false},
                   {2, 3, false}, {1, 4, false}, {2, 4, false}, {2, 4, true}};
    const char *formats[] = {"wav", "rf64", "w64", "caf", "aiff", "flac", "raw"};
    for (const auto &layout : layouts)
        for (const uint32_t frames : {12000u, 1u}) {
            const std::string name = std::to_string(layout.channels) + "x" + std::to_string(layout.bytes) +
                                     (layout.is_float ? "f" : "") + "_" + std::to_string(frames);
            const fs::path input =
                stream(name, frames, layout.channels, layout.bytes, layout.is_float, {"--block", "5000"});
            for (const char *format : formats) {
                SCOPED_TRACE(name + " as " + format);
                const fs::path to_file = work / (name + "." + format);
                const ProgramRun filed = decode({"-q", "--format", format, "-o", to_file, input});
                const ProgramRun piped = decode({"-q", "--format", format, "-o", "-", input});
                const ProgramRun nowhere = decode({"-q", "--format", format, "-o", "/dev/null", input});
                EXPECT_EQ(piped.status, filed.status) << describe(piped) << describe(filed);
                EXPECT_EQ(nowhere.status, filed.status) << describe(nowhere);
                if (filed.status != 0) {
                    EXPECT_EQ(piped.out, "");
                    continue;
                }
                const Bytes file_bytes = read_bytes(to_file);
                const Bytes pipe_bytes(piped.out.begin(), piped.out.end());
                if (std::string(format) != "flac") {
                    EXPECT_TRUE(without_peak_time(pipe_bytes) == without_peak_time(file_bytes))
                        << pipe_bytes.size() << " against " << file_bytes.size();
                    continue;
                }
                const fs::path from_pipe = work / (name + ".piped.flac");
                put_file(from_pipe, pipe_bytes);
                EXPECT_TRUE(read_audio(from_pipe, layout.bytes, false).pcm ==
                            read_audio(to_file, layout.bytes, false).pcm);
            }
        }
}

// The parent of a batch passes SIGINT, SIGTERM and SIGHUP on to its children and waits for them:
// no output is renamed into place after the signal and nothing is left behind; the parent ends
// by the signal, as a single decode does.
TEST_F(Safety, BatchParentPassesSignalsOnAndLeavesNothing)
{
    const fs::path source = stream("source", 44100);
    const Bytes bytes = read_bytes(source);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const fs::path run_folder = folder("run" + std::to_string(signal_number));
        const fs::path out = folder("run" + std::to_string(signal_number) + "/out");
        std::vector<std::string> words{TALVERN_DECODE, "-j", "4", "-f", "--format", "flac", "-d", out};
        std::vector<fs::path> fifos;
        for (int i = 1; i <= 4; ++i) {
            fifos.push_back(run_folder / ("L" + std::to_string(i) + ".wv"));
            ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
            words.push_back(fifos.back());
        }
        StartedProgram program(words, captured_in(run_folder));
        // Each child reads half of its stream and waits for the rest.
        std::vector<int> feeds;
        for (const fs::path &fifo : fifos) {
            feeds.push_back(open_when_read(fifo));
            ASSERT_GE(feeds.back(), 0);
            ASSERT_EQ(write(feeds.back(), bytes.data(), bytes.size() / 2),
                      static_cast<ssize_t>(bytes.size() / 2));
        }
        ASSERT_TRUE(eventually([&] { return children_of(program.pid).size() == 4; }));
        const std::vector<pid_t> children = children_of(program.pid);
        kill(program.pid, signal_number);
        const ProgramRun interrupted = program.finish();
        EXPECT_EQ(interrupted.status, 128 + signal_number) << describe(interrupted);
        // A child left running would finish its stream now and rename its output into place.
        for (const int feed : feeds) {
            write(feed, bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
            close(feed);
        }
        for (const pid_t child : children)
            EXPECT_TRUE(eventually([child] { return process_gone(child); })) << "child " << child;
        EXPECT_TRUE(listing(out).empty()) << *listing(out).begin();
    }
}

// A child ended by SIGKILL cannot clean up after itself: the parent removes its temporary file,
// reports the input, and the other inputs are still done.
TEST_F(Safety, BatchChildKilledOutrightLeavesNothing)
{
    const fs::path source = stream("source", 44100);
    const Bytes bytes = read_bytes(source);
    const fs::path out = folder("out");
    const fs::path first = work / "L1.wv", second = work / "L2.wv";
    ASSERT_EQ(mkfifo(first.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(second.c_str(), 0600), 0);
    StartedProgram program({TALVERN_DECODE, "-q", "-j", "2", "-d", out, first, second},
                           captured_in(folder("capture")));
    const int feed_first = open_when_read(first), feed_second = open_when_read(second);
    ASSERT_GE(feed_first, 0);
    ASSERT_GE(feed_second, 0);
    for (const int feed : {feed_first, feed_second})
        ASSERT_EQ(write(feed, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
    ASSERT_TRUE(eventually([&] { return children_of(program.pid).size() == 2; }));
    pid_t reader_of_first = -1;
    ASSERT_TRUE(eventually([&] {
        for (const pid_t child : children_of(program.pid))
            if (holds_open(child, first))
                reader_of_first = child;
        return reader_of_first > 0;
    }));
    ASSERT_TRUE(eventually([&] { return hidden(out).size() == 2; })) << "both outputs under temporary names";
    kill(reader_of_first, SIGKILL);
    const size_t rest = bytes.size() - bytes.size() / 2;
    ASSERT_EQ(write(feed_second, bytes.data() + bytes.size() / 2, rest), static_cast<ssize_t>(rest));
    close(feed_second);
    const ProgramRun batch = program.finish();
    close(feed_first);
    EXPECT_EQ(batch.status, 1) << describe(batch);
    EXPECT_EQ(batch.err, "talvern-decode: " + first.string() + ": its decoding process ended by signal 9\n");
    EXPECT_EQ(listing(out), (std::set<std::string>{"L2.wav"}));
}

// Inputs whose outputs would be one file are refused before anything is decoded, in one line
// naming both, with or without -f and -j: by path, through a folder's other name, and by inode.
TEST_F(Safety, OutputsThatCollideAreRefusedBeforeDecoding)
{
    const fs::path a = folder("a"), b = folder("b"), out = folder("out");
    fs::copy_file(stream("x", 2000), a / "x.wv");
    fs::copy_file(a / "x.wv", b / "x.wv");
    fs::create_directory_symlink(a, work / "link");
    const fs::path linked = folder("linked");
    fs::copy_file(a / "x.wv", linked / "y.wv");
    fs::copy_file(a / "x.wv", b / "y.wv");
    put_file(linked / "y.wav", {1, 2, 3});
    fs::create_hard_link(linked / "y.wav", b / "y.wav");
    const std::string ax = a / "x.wv", bx = b / "x.wv";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-f", "-d", out, ax, bx},
         ax + " and " + bx + " would both be written to " + (out / "x.wav").string()},
        {{"-d", out, ax, bx}, ax + " and " + bx + " would both be written to " + (out / "x.wav").string()},
        {{"-j", "2", "-f", "-d", out, ax, bx},
         ax + " and " + bx + " would both be written to " + (out / "x.wav").string()},
        {{ax, (work / "link/x.wv").string()},
         ax + " and " + (work / "link/x.wv").string() + " would both be written to " +
             (a / "x.wav").string()},
        {{"-f", (linked / "y.wv").string(), (b / "y.wv").string()},
         (linked / "y.wv").string() + " and " + (b / "y.wv").string() + " would both be written to " +
             (linked / "y.wav").string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const ProgramRun refused = decode(c.args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "talvern-decode: " + c.line + ": nothing is decoded\n");
        EXPECT_TRUE(listing(out).empty());
        EXPECT_EQ(listing(a), (std::set<std::string>{"x.wv"}));
        EXPECT_EQ(read_bytes(linked / "y.wav"), (Bytes{1, 2, 3}));
    }
}

// Standard output that cannot be written fails every action that writes to it, in one line.
TEST_F(Safety, StandardOutputThatFailsFailsTheRun)
{
    const fs::path input = stream("x", 2000);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--info", input}, {"-t", input}, {"--help"}, {"--version"}, {"-t", input, input}}) {
        SCOPED_TRACE(args[0]);
        RunSetup setup;
        setup.stdout_path = "/dev/full";
        const ProgramRun failed = decode(args, setup);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, "talvern-decode: cannot write standard output: No space left on device\n");
    }
}

// A hybrid file decodes to its lossy version; with its correction file beside it, the user's
// original is the lossless one, so the result is not the whole original.
TEST_F(Safety, HybridWithCorrectionFileBesideIsNotTheWholeOriginal)
{
    const fs::path input = stream("hy", 5000, 2, 2, false, {"--hybrid", "768"});
    const std::string what = "5000 frames, 44100 Hz, 2 channels, 16 bits; no checksum errors";
    const ProgramRun alone = decode({"-o", work / "alone.wav", input});
    EXPECT_EQ(alone.status, 0) << describe(alone);
    for (const char *extension : {".wvc", ".WVC"}) {
        SCOPED_TRACE(extension);
        const fs::path correction = work / (std::string("hy") + extension);
        put_file(correction, {0});
        const ProgramRun decoded = decode({"-f", "-o", work / "hy.wav", input});
        EXPECT_EQ(decoded.status, 1);
        EXPECT_EQ(decoded.out, "");
        EXPECT_EQ(decoded.err, not_whole(input.string() + " -> " + (work / "hy.wav").string(),
                                         what + "; correction file " + correction.string() +
                                             " not applied: the output is the lossy version; MD5 not checked "
                                             "(none stored)"));
        fs::remove(correction);
    }
}

// A stream whose first block starts after frame 0 (its first blocks lost) is reported as missing
// its start, not as cut short, whether its headers give a total or not.
TEST_F(Safety, LostFirstBlockIsAMissingStart)
{
    for (const bool known : {true, false}) {
        SCOPED_TRACE(known ? "total known" : "total unknown");
        std::vector<std::string> options{"--block", "22050", "--md5"};
        if (!known)
            options.push_back("--unknown-total");
        Bytes bytes = read_bytes(stream("whole", 66150, 2, 2, false, options));
        bytes[0] = 'X', bytes[1] = 'X', bytes[2] = 'X', bytes[3] = 'X';
        const fs::path input = file("lost.wv", bytes);
        const ProgramRun verified = decode({"-t", input});
        EXPECT_EQ(verified.status, 1);
        EXPECT_EQ(verified.err,
                  not_whole(input.string(),
                            "44100 frames; no checksum errors; the first 22050 frames are missing "
                            "(the stream starts at frame 22050); MD5 MISMATCH"));
    }
}

// Blocks that begin before the next frame to deliver repeat frames already delivered (two streams
// joined end to end) and are passed over: the report counts them; the blocks after the first of a
// multichannel group are not counted.
TEST_F(Safety, BlocksPassedOverAreReported)
{
    const Bytes first = read_bytes(stream("a", 44100, 2, 2, false, {"--md5"}));
    const Bytes second = read_bytes(stream("b", 44100, 2, 2, false, {"--md5"}, 2));
    const Bytes first_unknown = read_bytes(stream("au", 44100, 2, 2, false, {"--unknown-total"}));
    const Bytes second_unknown = read_bytes(stream("bu", 30000, 2, 2, false, {"--unknown-total"}, 2));
    const Bytes one_block(second.begin(), second.begin() + static_cast<long>(block_offsets(second)[1]));
    const struct {
        std::string name;
        Bytes bytes;
        std::string details;
    } cases[] = {
        {"known", joined(first, second),
         "44100 frames; no checksum errors; 2 blocks passed over (they repeat frames already delivered); MD5 "
         "matches the original"},
        {"unknown", joined(first_unknown, second_unknown),
         "44100 frames; no checksum errors; 2 blocks passed over (they repeat frames already delivered); MD5 "
         "not "
         "checked (none stored)"},
        {"one", joined(first, one_block),
         "44100 frames; no checksum errors; 1 block passed over (it repeats frames already delivered); MD5 "
         "matches "
         "the original"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = file(c.name + ".wv", c.bytes);
        const ProgramRun verified = decode({"-t", input});
        EXPECT_EQ(verified.status, 1);
        EXPECT_EQ(verified.err, not_whole(input.string(), c.details));
    }
    const fs::path groups = stream("groups", 30000, 5, 2, false, {"--groups", "2,2,1", "--block", "10000"});
    const ProgramRun multichannel = decode({"-t", groups});
    EXPECT_EQ(multichannel.err,
              not_whole(groups.string(),
                        "30000 frames; no checksum errors; 5 channels in the stream, the first 2 "
                        "decoded; MD5 not checked (none stored)"));
}

// A refusal names a header's family only when its fields are plausible; otherwise the header is
// damaged, and the versions each family uses are named.
TEST_F(Safety, RefusalsNameOnlyPlausibleHeaders)
{
    const Bytes written = read_bytes(stream("written", 3000, 2, 2, false, {"--block", "1000"}));
    const auto patched = [&written](uint16_t version, uint32_t flags) {
        return stream_bytes::with_headers_patched(written, version, flags);
    };
    // Files that start with "wvpk" and a header of 32 bytes: an odd size, and a size of 32 MiB with
    // a version of no family.
    const auto header = [](uint32_t size, uint32_t version) {
        Bytes bytes{'w', 'v', 'p', 'k'};
        bytes.resize(200);
        put_le32(bytes, 4, size);
        put_le16(&bytes[8], static_cast<uint16_t>(version));
        return bytes;
    };
    const std::string sizes = "where blocks give an even size below 16 MiB, of 24 or more from WavPack 4 on";
    const std::string families =
        "of no WavPack family: WavPack 1 to 3 use 0x001 to 0x003, WavPack 4 0x400 to 0x40F, WavPack 5 0x410";
    const struct {
        std::string name;
        Bytes bytes;
        std::string cause;
    } cases[] = {
        {"6645", patched(0x6645, 0), "damaged WavPack header (stream version 0x6645, " + families + ")"},
        {"ffff_dsd", patched(0xFFFF, 0x80000000u),
         "damaged WavPack header (stream version 0xFFFF, " + families + ")"},
        {"odd", header(7, 0x407), "damaged WavPack header (a size field of 7, " + sizes + ")"},
        {"huge", header(32u << 20, 0x2E2E),
         "damaged WavPack header (stream version 0x2E2E, " + families + "; a size field of 33554432, " +
             sizes + ")"},
        {"short", Bytes{'w', 'v', 'p', 'k', 0x10, 0},
         "damaged WavPack header (the input ends after 6 of its 32 bytes)"},
        {"v2", patched(0x002, 0),
         "stream version 0x002 (written by older encoders); this decoder reads 0x402 to 0x40F"},
        {"dsd5", patched(0x410, 0x80000000u),
         "DSD audio (stream version 0x410); this decoder reads PCM audio only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = file(c.name + ".wv", c.bytes);
        const ProgramRun refused = decode({"-t", input});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err,
                  "talvern-decode: " + input.string() + ": " + c.cause +
                      " (TalvernAudioCodecWAVPACK: not compatible with this version of WavPack file!)\n");
    }
}

// A leading ID3v2 tag of any size is passed over by its header's size, from a file and a pipe, and
// said once not to be carried; one that runs past the input's end leaves an ID3 tag and nothing else.
TEST_F(Safety, LeadingId3TagIsPassedOver)
{
    const fs::path plain = stream("plain", 20000);
    const Bytes bytes = read_bytes(plain);
    const Bytes delivered = delivered_bytes(plain);
    for (const uint32_t size : {10000u, 2u << 20, 5u << 20}) {
        SCOPED_TRACE(size);
        const fs::path input = file("tagged.wv", joined(id3_tag(size), bytes));
        const fs::path output = work / "tagged.raw";
        const ProgramRun decoded = decode({"-f", "-o", output, input});
        EXPECT_EQ(decoded.status, 0) << describe(decoded);
        EXPECT_EQ(decoded.err, "");
        EXPECT_TRUE(read_bytes(output) == delivered);
        const fs::path wav = work / "tagged.wav";
        RunSetup from_file;
        from_file.stdin_path = input;
        const ProgramRun piped = decode({"-f", "-o", wav, "-"}, from_file);
        EXPECT_EQ(piped.status, 0) << describe(piped);
        // Standard input from the file: its APEv2 tag is read, the ID3v2 tag's are not carried.
        EXPECT_EQ(piped.err,
                  "talvern-decode: standard input: the tags of its leading ID3v2 tag were not carried: "
                  "the tag is passed over\n");
        EXPECT_TRUE(read_audio(wav, 2, false).pcm == delivered);
        const ProgramRun info = decode({"--info", input});
        EXPECT_NE(info.out.find("Tags (ID3v2, before the stream): " + std::to_string(size + 10) +
                                " bytes, passed over, not read\n"),
                  std::string::npos)
            << info.out;
    }
    const Bytes cut = id3_tag(2u << 20);
    const fs::path beyond = file("beyond.wv", Bytes(cut.begin(), cut.begin() + 100000));
    const ProgramRun refused = decode({"-t", beyond});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "talvern-decode: " + beyond.string() +
                  ": not WavPack: an ID3 tag (MP3 audio) (TalvernAudioCodecWAVPACK: not compatible "
                  "with this version of WavPack file!)\n");
}

// Every signal that ends the process by default and can be caught leaves no temporary file; the
// process still ends by the signal, except SIGPIPE, which ends it quietly with status 1.
// The signals a thread blocks, from its /proc status: bit n - 1 for signal n.
uint64_t blocked_signals(pid_t pid, const std::string &thread)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + thread + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// A lossless stream's audio is written out and digested on a thread of its own while it decodes.
// That thread blocks every signal but SIGPIPE, so that each goes to the main thread, which holds
// them while it puts an output in place; the SIGPIPE of its own write into a closed pipe is raised
// in it, and must end the process quietly as on the main thread.
TEST_F(Safety, TheOutputThreadTakesNoSignalButTheSigpipeOfItsWrites)
{
    const fs::path source = stream("source", 44100);
    const Bytes bytes = read_bytes(source);
    const fs::path run_folder = folder("threads");
    const fs::path fifo = run_folder / "live.wv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    StartedProgram program({TALVERN_DECODE, fifo}, captured_in(run_folder));
    const int feed = open_when_read(fifo);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
    const fs::path tasks = "/proc/" + std::to_string(program.pid) + "/task";
    std::vector<std::string> others;
    ASSERT_TRUE(eventually([&] {
        others.clear();
        std::error_code error;
        for (const fs::directory_entry &task : fs::directory_iterator(tasks, error))
            if (task.path().filename() != std::to_string(program.pid))
                others.push_back(task.path().filename());
        return !others.empty();
    })) << "a second thread while the audio is decoded";
    const uint64_t sigpipe = uint64_t{1} << (SIGPIPE - 1);
    for (const std::string &thread : others) {
        // A new thread starts with every signal blocked and takes its own mask a moment later.
        EXPECT_TRUE(eventually([&] { return !(blocked_signals(program.pid, thread) & sigpipe); }))
            << "thread " << thread << " blocks SIGPIPE";
        const uint64_t blocked = blocked_signals(program.pid, thread);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN})
            EXPECT_TRUE(blocked & (uint64_t{1} << (signal_number - 1)))
                << "thread " << thread << ", " << strsignal(signal_number);
    }
    kill(program.pid, SIGTERM);
    const ProgramRun interrupted = program.finish();
    close(feed);
    EXPECT_EQ(interrupted.status, 128 + SIGTERM) << describe(interrupted);
    EXPECT_EQ(listing(run_folder), (std::set<std::string>{"live.wv", "stderr.txt", "stdout.txt"}));
}

TEST_F(Safety, EverySignalThatWouldEndItLeavesNothing)
{
    const fs::path source = stream("source", 44100);
    const Bytes bytes = read_bytes(source);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                                    SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(signal_number));
        const fs::path run_folder = folder("run" + std::to_string(signal_number));
        const fs::path fifo = run_folder / "live.wv";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        StartedProgram program({TALVERN_DECODE, fifo}, captured_in(run_folder));
        const int feed = open_when_read(fifo);
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
        ASSERT_TRUE(eventually([&] { return hidden(run_folder).size() == 1; }));
        kill(program.pid, signal_number);
        const ProgramRun interrupted = program.finish();
        close(feed);
        EXPECT_EQ(interrupted.status, signal_number == SIGPIPE ? 1 : 128 + signal_number)
            << describe(interrupted);
        EXPECT_EQ(interrupted.err,
                  "talvern-decode: " + fifo.string() +
                      ": tags were not carried: they lie after the audio, and the input is read "
                      "once\n");
        EXPECT_EQ(listing(run_folder), (std::set<std::string>{"live.wv", "stderr.txt", "stdout.txt"}));
    }
    // A reader of standard output that goes away ends the decode quietly.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    RunSetup unread;
    unread.stdout_fd = ends[1];
    unread.default_sigpipe = true;
    const ProgramRun ended = run_program({TALVERN_DECODE, "-o", "-", source}, unread);
    close(ends[1]);
    EXPECT_EQ(ended.status, 1) << describe(ended);
    EXPECT_EQ(ended.err, "");
}

// A batch's summary counts the audio of the outputs kept (and of the inputs verified): outputs
// that fail to be written add none.
TEST_F(Safety, SummaryCountsTheAudioOfTheOutputsKept)
{
    const fs::path out = folder("out");
    const std::vector<std::string> inputs{stream("a", 44100), stream("b", 66150)};
    RunSetup limited;
    limited.file_size = 50000;
    ProgramRun batch = decode({"-d", out, inputs[0], inputs[1]}, limited);
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.out.rfind(
                  "talvern-decode: 2 inputs: 0 decoded, 2 failed, 0 with warnings; 0.000 s of audio in ", 0),
              0u)
        << batch.out;
    batch = decode({"-d", out, inputs[0], inputs[1]});
    EXPECT_EQ(batch.status, 0);
    EXPECT_NE(batch.out.find(
                  "talvern-decode: 2 inputs: 2 decoded, 0 failed, 0 with warnings; 2.500 s of audio in "),
              std::string::npos)
        << batch.out;
}

// The plug-in's duration is an int of milliseconds: a longer stream, as a low stored rate gives,
// is given 2^31 - 1, never a negative or wrapped value.
TEST_F(Safety, DurationStaysWithinTheHostsInt)
{
    const struct {
        uint32_t rate;
        uint32_t total;
        int duration;
    } cases[] = {
        {1000, 2147487323u, 2147483647}, {999, 2147487323u, 2147483647},  {1, 4000000000u, 2147483647},
        {1000, 2147483647u, 2147483647}, {1000, 2147483000u, 2147483000},
    };
    WavpackPlugin &plugin = loaded_plugin();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.total) + " frames");
        const fs::path input = stream("long", 1000, 2, 2, false,
                                      {"--rate", std::to_string(c.rate), "--total", std::to_string(c.total)});
        TalvernAudioCodec *codec = plugin.CreateCodec();
        TalvernFileStream bound(input.c_str());
        ASSERT_TRUE(codec->SetInputStream(&bound));
        EXPECT_EQ(codec->GetSampleRate(), static_cast<int>(c.rate));
        EXPECT_EQ(codec->GetDurationInMilliseconds(), c.duration);
        plugin.DestroyCodec(codec);
    }
}

// The words of the reports: a warning where --format and the output's extension disagree,
// singulars, one rounding of a length everywhere, and an oversized tag called oversized.
TEST_F(Safety, ReportsSayWhatTheyMean)
{
    const fs::path input = stream("x", 2000);
    const ProgramRun disagreeing = decode({"--format", "flac", "-o", work / "x.wav", input});
    EXPECT_EQ(disagreeing.status, 0) << describe(disagreeing);
    EXPECT_EQ(disagreeing.err, "talvern-decode: " + input.string() +
                                   ": warning: " + (work / "x.wav").string() +
                                   " is written as FLAC (--format), though its extension names WAV\n");
    const ProgramRun agreeing = decode({"--format", "aiff", "-o", work / "x.aif", input});
    EXPECT_EQ(agreeing.err, "");

    const fs::path mono = stream("mono", 1, 1, 2, false);
    const ProgramRun single = decode({"-o", work / "mono.wav", mono});
    EXPECT_EQ(single.out,
              mono.string() + " -> " + (work / "mono.wav").string() +
                  ": 1 frame, 44100 Hz, 1 channel, 16 bits; no checksum errors; MD5 not checked (none "
                  "stored)\n");

    // 36.5079 s: the report and --info both give 36.507.
    const fs::path cut = stream("cut", 44100, 2, 2, false, {"--total", "1610000"});
    const ProgramRun info = decode({"--info", cut});
    EXPECT_NE(info.out.find("Duration: 36.507 s\n"), std::string::npos) << info.out;
    const ProgramRun verified = decode({"-t", cut});
    EXPECT_NE(verified.err.find("truncated: 1.000 of 36.507 s (44100 of 1610000 frames)"), std::string::npos)
        << verified.err;

    // A tag of one item, and one that claims 20 MiB.
    Bytes tagged = read_bytes(input);
    const Bytes item{5, 0, 0, 0, 0, 0, 0, 0, 'T', 'i', 't', 'l', 'e', 0, 'H', 'e', 'l', 'l', 'o'};
    Bytes footer{'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    footer.resize(32);
    put_le32(footer, 12, static_cast<uint32_t>(item.size() + 32));
    const fs::path one_item = file("one.wv", joined(joined(tagged, item), footer));
    EXPECT_NE(decode({"--info", one_item}).out.find("Tags (APEv2): 1 item\n"), std::string::npos);
    put_le32(footer, 12, 20u << 20);
    const fs::path oversized = file("oversized.wv", joined(tagged, footer));
    EXPECT_NE(
        decode({"--info", oversized})
            .out.find(
                "Tags: oversized, ignored (it gives itself 20971520 bytes, more than the 16 MiB read)\n"),
        std::string::npos);
}
