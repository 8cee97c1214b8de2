// talvern-decode run as a user runs it: its outputs read back with libsndfile and checked by sox,
// and every failure reported in one line with no partial file left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "manifest.h"
#include "program_run.h"
#include "stream_bytes.h"
#include "streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using stream_bytes::block_offsets;
using stream_bytes::le32;
using stream_bytes::put_le16;
using stream_bytes::put_le32;

std::string read_text(const fs::path &path)
{
    // The string is built from a range and not from a C string, so zero bytes stay in it. Tests
    // rely on this when they compare audio captured from standard output.
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const fs::path &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a program started next reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// The words that run program with args.
std::vector<std::string> words_of(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Opens the FIFO for writing once the program opens it for reading; -1 if it ends first or
// takes more than ten seconds.
int open_when_read(const fs::path &fifo, pid_t reader)
{
    for (int tries = 0; tries < 10000; ++tries) {
        // A blocking open would wait for ever if the program ended without opening the FIFO. With
        // O_NONBLOCK it fails at once while there is no reader, and the loop tries again a
        // millisecond later.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            // Clears O_NONBLOCK, so that later writes larger than the room in the pipe wait for
            // the reader and do not stop short.
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        int status;
        // A result other than 0 means that the reader has ended and is reaped here, or cannot be
        // waited for. A later finish would then find no child.
        if (waitpid(reader, &status, WNOHANG) != 0)
            return -1;
        usleep(1000);
    }
    return -1;
}

// The channels the stream holds, as the decoder's open counts them; 0 when it is refused.
int stream_channels(const fs::path &path)
{
    // The corpus test compares this count with the manifest's to tell whether a file is decoded in
    // all its channels.
    WavpackPlugin &plugin = loaded_plugin();
    TalvernFileStream input(path.c_str());
    char message[80];
    WavpackContext *context = plugin.OpenFileInput(&input, message);
    return context ? plugin.GetNumChannels(context) : 0;
}

struct Wav {
    bool opened = false;
    // libsndfile wants format to be 0 before a file is opened for reading, which the empty braces
    // see to.
    SF_INFO info{};
    Bytes data; // the bytes of the data chunk
};

// The mask strips the container and byte order, so a WAV with SF_FORMAT_PCM_24 gives 3. A coding
// not listed gives 0, which leaves read_wav with no data to compare.
int subformat_bytes(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    default:
        return 0;
    }
}

Wav read_wav(const fs::path &path)
{
    Wav wav;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &wav.info);
    if (!file)
        return wav;
    wav.opened = true;
    // 5000 frames of 24-bit stereo take 5000 * 2 * 3 = 30000 bytes. sf_read_raw fills them without
    // conversion, so the tests compare the bytes as they stand in the file.
    wav.data.resize(static_cast<size_t>(wav.info.frames) * static_cast<size_t>(wav.info.channels) *
                    static_cast<size_t>(subformat_bytes(wav.info.format)));
    const sf_count_t got = sf_read_raw(file, wav.data.data(), static_cast<sf_count_t>(wav.data.size()));
    // If fewer bytes could be read, data shrinks to those and holds no zeros that the file lacks.
    wav.data.resize(static_cast<size_t>(got));
    sf_close(file);
    return wav;
}

// Holds the names directly in the folder, files and subfolders alike, without their paths. Tests
// compare the set whole, whatever order the folder is listed in, so a leftover temporary file
// makes them fail.
std::set<std::string> listing(const fs::path &folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// Frames of a tone with a little noise in the layout ReadBytes delivers (8-bit samples
// unsigned, little-endian), the low shift bits clear. Floats are 16-bit values over 32768, as
// audio editors store them and the writer codes them without loss.
Bytes make_pcm(int channels, int bytes_per_sample, bool is_float, int shift, uint32_t frames)
{
    Bytes pcm;
    // A fixed seed makes the same arguments give the same bytes in every run. The generator works
    // modulo 2^32 by unsigned overflow.
    uint32_t noise = 12345;
    // The largest positive sample: 2^15 - 1 = 32767 for two bytes, 2^31 - 1 for four.
    const double full_scale = std::ldexp(1.0, 8 * bytes_per_sample - 1) - 1;
    for (uint32_t i = 0; i < frames; ++i) {
        for (int channel = 0; channel < channels; ++channel) {
            noise = noise * 1664525u + 1013904223u;
            // The tone reaches 0.6 and the noise adds at most 0.005 either way, so samples stay
            // well below full scale. Channels get different tones, 0.031 radians a frame in the
            // first and 0.044 in the second. The noise takes the upper 16 bits, as the lower ones
            // of such a generator repeat quickly.
            const double level =
                0.6 * std::sin(i * (0.031 + 0.013 * channel)) + 0.01 * ((noise >> 16) / 65536.0 - 0.5);
            uint32_t bits;
            if (is_float) {
                // Dividing by 32768, a power of two, is exact. A level of 0.5 gives 16383.5, is
                // rounded to 16384 and becomes 0.5 again.
                const float value = static_cast<float>(std::lround(level * 32767)) / 32768.0f;
                std::memcpy(&bits, &value, sizeof bits);
            } else {
                const auto value = static_cast<int64_t>(std::lround(level * full_scale));
                // With shift 4 the mask clears four bits: 0x12345 becomes 0x12340, and -1 becomes
                // -16 in two's complement. With shift 0 it is all ones and changes nothing.
                bits = static_cast<uint32_t>(value) & ~((1u << shift) - 1);
                // One-byte samples turn from signed to unsigned: 0 becomes 128, and -1 becomes 127
                // once the 32-bit sum wraps round.
                if (bytes_per_sample == 1)
                    bits += 128;
            }
            for (int byte = 0; byte < bytes_per_sample; ++byte)
                pcm.push_back(static_cast<uint8_t>(bits >> (8 * byte)));
        }
    }
    return pcm;
}

// A block without audio that ends a stream with the MD5 of its original audio (sub-block 0x26,
// 16 bytes), as encoders write it; header taken from the stream's first block.
Bytes md5_block(const Bytes &stream, const std::string &md5)
{
    Bytes block(stream.begin(), stream.begin() + 32);
    put_le32(block, 4, 24 + 18);
    put_le32(block, 16, le32(stream, 12)); // block_index: the stream's end
    put_le32(block, 20, 0);                // block_samples
    put_le32(block, 28, 0xFFFFFFFF);
    block.push_back(0x26);
    block.push_back(8);
    for (size_t i = 0; i < 32; i += 2)
        block.push_back(static_cast<uint8_t>(std::stoi(md5.substr(i, 2), nullptr, 16)));
    return block;
}

// The report of a result that is not the whole original: head names the input (and its output),
// details give the frames (and format) and the checks.
std::string not_whole(const std::string &head, const std::string &details)
{
    // The program's name and the closing newline are part of the text, so that tests compare it
    // with the whole of standard error and notice a further line.
    return "talvern-decode: " + head + ": not the whole original: " + details + "\n";
}

std::string md5_of(const Bytes &bytes)
{
    return md5_hex(bytes.data(), bytes.size());
}

// The text with every occurrence of from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the text just put in, so a replacement that contains from is not
    // replaced again. from must not be empty: it would be found everywhere and the loop would not
    // end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What a read-once input adds to a report: tags lie after the audio, so it cannot carry them.
enum class TagsNote { none, info, decode };

std::string tags_note_out(TagsNote note)
{
    // The note for info goes to standard output, the one for decode to standard error through
    // tags_note_err, and none gives empty text in both. Tests can therefore add both results to
    // what they expect without looking at the note.
    return note == TagsNote::info ? "Tags: not read (they lie after the audio, and the input is read once)\n"
                                  : "";
}

std::string tags_note_err(TagsNote note, const std::string &input)
{
    return note == TagsNote::decode
               ? "talvern-decode: " + input +
                     ": tags were not carried: they lie after the audio, and the input is read once\n"
               : "";
}

// The stream without what follows its last block (an APEv2 tag, say), so that a file and a
// read-once input give the same output.
Bytes blocks_only(const Bytes &stream)
{
    const std::vector<stream_bytes::BlockSpan> blocks = stream_bytes::blocks(stream);
    const size_t end = blocks.empty() ? 0 : std::min(blocks.back().end(), stream.size());
    return Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
}

// A batch's output without its closing summary line, whose times vary; the line must start with
// "talvern-decode: " and the counts given.
std::string without_summary(const std::string &out, const std::string &counts)
{
    // The search starts at the last character but one, to skip the newline that ends the summary.
    // In an output of two lines it finds the newline between them and the first line is returned;
    // with a single line it finds none and the result is empty.
    const size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const size_t start = last == std::string::npos ? 0 : last + 1;
    const std::string head = "talvern-decode: " + counts;
    // A missing or different summary comes back as text added to out, so the caller's comparison
    // fails and prints what was there.
    if (out.compare(start, head.size(), head) != 0)
        return out + "(no summary line starting with " + counts + ")";
    return out.substr(0, start);
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = new_temporary_folder("cli");
        // A failed assertion in SetUp keeps the test body from running. With an empty root, work
        // would be a relative path in the current folder.
        ASSERT_FALSE(root.empty());
        work = root / "work";
        fs::create_directory(work);
    }

    void TearDown() override
    {
        // A folder without its owner's write bit would keep remove_all from deleting what is in
        // it, so the owner's rights are put back first. They are added before the iterator steps
        // into the folder, which it could otherwise fail to read.
        for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root);
    }

    // A run whose standard output and error go to the files stdout.txt and stderr.txt of the root
    // folder, as a shell's redirection sends them.
    RunSetup captured(RunSetup setup = {}) const
    {
        setup.capture_folder = root;
        return setup;
    }

    ProgramRun run(const std::string &program, const std::vector<std::string> &args,
                   const RunSetup &setup = {})
    {
        return run_program(words_of(program, args), captured(setup));
    }

    ProgramRun decode(const std::vector<std::string> &args, const RunSetup &setup = {})
    {
        return run(TALVERN_DECODE, args, setup);
    }

    // Runs talvern-decode with the bytes on its standard input through a pipe, as `cat FILE |
    // talvern-decode` gives them.
    ProgramRun decode_piped(const std::vector<std::string> &args, const Bytes &input)
    {
        RunSetup setup;
        setup.input = input;
        return decode(args, setup);
    }

    // sox reads the WAV and counts its frames.
    void expect_sox_accepts(const fs::path &wav, uint64_t frames)
    {
        const ProgramRun sox = run("sox", {"--i", "-s", wav});
        ASSERT_NE(sox.status, 127) << "sox is missing: scripts/setup.sh installs it";
        EXPECT_EQ(sox.status, 0) << describe(sox);
        EXPECT_EQ(sox.out, std::to_string(frames) + "\n") << wav;
    }

    // Writes pcm to work/NAME.raw and the stream that talvern-wvwrite makes of it with the given
    // options to work/NAME.wv; false when the writer fails.
    bool write_stream(const std::string &name, const Bytes &pcm, const std::vector<std::string> &options,
                      fs::path &stream)
    {
        const fs::path raw = work / (name + ".raw");
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char *>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
        stream = work / (name + ".wv");
        std::vector<std::string> args = options;
        args.insert(args.end(), {raw, stream});
        const ProgramRun written = run(TALVERN_WVWRITE, args);
        EXPECT_EQ(written.status, 0) << describe(written);
        fs::remove(raw);
        return written.status == 0;
    }

    // A valid stream of one second, stereo 16-bit at 44100 Hz, written into the work folder.
    bool sample_stream(fs::path &path)
    {
        // The audio is 44100 * 2 * 2 = 176400 bytes. Tests count on the name sample.wv and on the
        // output names sample.wav and sample.raw that follow from it.
        return write_stream("sample", make_pcm(2, 2, false, 0, 44100), {}, path);
    }

    // A FIFO in the work folder; a write to it that the program no longer reads fails instead of
    // ending the test.
    fs::path make_fifo(const std::string &name)
    {
        const fs::path fifo = work / name;
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::signal(SIGPIPE, SIG_IGN);
        return fifo;
    }

    fs::path write_file(const std::string &name, const Bytes &bytes)
    {
        const fs::path path = work / name;
        // A file of that name is replaced; StoredMd5IsChecked uses this to write a longer stream
        // over the one it has just read.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    fs::path root;
    fs::path work;
};

} // namespace

// Takes its expectations from the manifest rows. A total of 0xFFFFFFFF means an unknown length, so
// such a file cannot be found short, and only its checksums and channels decide whether it is
// whole.
TEST_F(Cli, CorpusFilesDecodeToWavHoldingTheManifestDigest)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::vector<ManifestRow> rows = corpus_rows(true);
    ASSERT_FALSE(rows.empty());
    for (const ManifestRow &row : rows) {
        SCOPED_TRACE(row.file);
        const fs::path output = work / (row.file + ".wav");
        const ProgramRun decoded = decode({"-q", "-o", output, row.path});
        // Damaged blocks come out muted, a short stream short and a multichannel one in its first
        // channels: the output is kept and the status tells that it is not the whole original.
        const bool whole = row.crc_errors == 0 &&
                           (row.total_samples == 0xFFFFFFFF || row.frames == row.total_samples) &&
                           stream_channels(row.path) == static_cast<int>(row.num_channels);
        // A file that promises 1301277 frames and yields 44100 is not whole: status 1 and a
        // message are expected, and the WAV is still checked in full below.
        EXPECT_EQ(decoded.status, whole ? 0 : 1) << describe(decoded);
        EXPECT_EQ(decoded.err.empty(), whole) << describe(decoded);
        EXPECT_EQ(decoded.out, "");
        const Wav wav = read_wav(output);
        ASSERT_TRUE(wav.opened) << sf_strerror(nullptr);
        EXPECT_EQ(wav.info.samplerate, static_cast<int>(row.sample_rate));
        EXPECT_EQ(wav.info.channels, static_cast<int>(row.num_channels));
        // The corpus rows are taken to be 16-bit; a manifest row of another width would fail here.
        EXPECT_EQ(wav.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        EXPECT_EQ(wav.info.frames, static_cast<sf_count_t>(row.frames));
        EXPECT_EQ(md5_hex(wav.data.data(), wav.data.size()), row.pcm_md5);
        expect_sox_accepts(output, row.frames);
        // A known length that fits gives a plain WAV; an unknown one an RF64 file that became
        // RIFF when it closed, with its ds64 room left as a JUNK chunk.
        const std::string head = read_text(output).substr(0, 16);
        // Bytes 0 to 3 hold the file's form, 4 to 7 its size, 8 to 11 WAVE, and 12 to 15 the name
        // of the first chunk.
        EXPECT_EQ(head.substr(0, 4), "RIFF");
        EXPECT_EQ(head.substr(12), row.total_samples == 0xFFFFFFFF ? "JUNK" : "fmt ");
    }
}

// A sample form the writer writes from make_pcm's PCM: channels, bytes per sample, float or
// not, shift, and the writer's options for it.
struct WrittenForm {
    const char *name;
    int channels;
    int bytes;
    bool is_float;
    // Low bits that are zero in the samples. Four of them in a 3-byte sample leave 24 - 4 = 20
    // bits, which is what --info must report.
    int shift;
    // The writer gets bare PCM without a header, so these options must agree with the fields
    // above.
    std::vector<std::string> writer_options;
};

// The lossless forms of every sample layout.
const WrittenForm mono8_form{"mono8", 1, 1, false, 0, {"--channels", "1", "--bytes", "1"}};
const WrittenForm joint16_form{"joint16", 2, 2, false, 0, {"--joint"}};
const WrittenForm shifted24_form{"shifted24", 2, 3, false, 4, {"--bytes", "3", "--shift", "4"}};
const WrittenForm mono32_form{"mono32", 1, 4, false, 0, {"--channels", "1", "--bytes", "4"}};
const WrittenForm float_form{"float", 2, 4, true, 0, {"--float"}};

// The audio goes from make_pcm through the writer to the plug-in, whose bytes must equal the input
// for lossless forms. The tool's outputs are then compared with the plug-in's bytes and not with
// the input, which lets the hybrid form be checked in the same way.
TEST_F(Cli, WrittenStreamsOfEveryFormDecodeToWhatThePluginDelivers)
{
    const struct {
        WrittenForm form;
        int subformat;
        bool lossless;
        const char *info_line;
    } cases[] = {
        {mono8_form, SF_FORMAT_PCM_U8, true, "Bits per sample: 8\n"},
        {joint16_form, SF_FORMAT_PCM_16, true, "Mode: lossless\n"},
        {{"stereo24", 2, 3, false, 0, {"--bytes", "3", "--rate", "48000"}},
         SF_FORMAT_PCM_24,
         true,
         "Sample rate: 48000 Hz\n"},
        {shifted24_form, SF_FORMAT_PCM_24, true, "Bits per sample: 20\n"},
        {mono32_form, SF_FORMAT_PCM_32, true, "Bits per sample: 32\n"},
        {float_form, SF_FORMAT_FLOAT, true, "Mode: lossless, float\n"},
        {{"hybrid16", 2, 2, false, 0, {"--hybrid", "768"}},
         SF_FORMAT_PCM_16,
         false,
         "Mode: hybrid (lossy)\n"},
        {{"unknown16", 2, 2, false, 0, {"--unknown-total"}},
         SF_FORMAT_PCM_16,
         true,
         "Total samples: unknown\n"},
    };
    constexpr uint32_t frames = 5000;
    for (const auto &c : cases) {
        const WrittenForm &form = c.form;
        SCOPED_TRACE(form.name);
        const Bytes pcm = make_pcm(form.channels, form.bytes, form.is_float, form.shift, frames);
        fs::path stream;
        ASSERT_TRUE(write_stream(form.name, pcm, form.writer_options, stream));
        const Bytes delivered = delivered_bytes(stream);
        // This holds for the lossy form too: coding losses change sample values, not their number.
        ASSERT_EQ(delivered.size(), pcm.size());
        if (c.lossless) {
            EXPECT_TRUE(delivered == pcm) << "a lossless stream delivers its input";
        }

        const ProgramRun wav = decode({"-q", stream});
        const ProgramRun raw = decode({"-q", "--raw", stream});
        const ProgramRun info = decode({"--info", stream});
        EXPECT_EQ(wav.status + raw.status + info.status, 0)
            << describe(wav) << describe(raw) << describe(info);
        const fs::path wav_path = work / (std::string(form.name) + ".wav");
        const Wav read_back = read_wav(wav_path);
        ASSERT_TRUE(read_back.opened) << sf_strerror(nullptr);
        EXPECT_EQ(read_back.info.format & SF_FORMAT_SUBMASK, c.subformat);
        EXPECT_EQ(read_back.info.channels, form.channels);
        EXPECT_EQ(read_back.info.frames, frames);
        EXPECT_TRUE(read_back.data == delivered) << "the WAV holds the bytes ReadBytes delivers";
        // The raw output has no header, so the whole file equals the delivered bytes.
        EXPECT_TRUE(read_bytes(work / (std::string(form.name) + ".raw")) == delivered);
        expect_sox_accepts(wav_path, frames);
        EXPECT_NE(info.out.find(c.info_line), std::string::npos) << info.out;
    }
}

TEST_F(Cli, DemoStreamDecodes)
{
    const fs::path demo = work / "demo.wv";
    const ProgramRun written = run(TALVERN_WVWRITE, {"--demo", demo});
    ASSERT_EQ(written.status, 0) << describe(written);
    const ProgramRun info = decode({"--info", demo});
    EXPECT_EQ(info.out, "File: " + demo.string() +
                            "\n"
                            "Sample rate: 44100 Hz\n"
                            "Channels: 2\n"
                            "Bits per sample: 16\n"
                            "Bytes per sample: 2\n"
                            "Total samples: 264600\n"
                            "Duration: 6.000 s\n"
                            "Mode: lossless\n");
    const ProgramRun decoded = decode({demo});
    EXPECT_EQ(decoded.status, 0) << describe(decoded);
    EXPECT_NE((decoded.out + decoded.err).find("; MD5 matches the original"), std::string::npos)
        << describe(decoded);
    EXPECT_EQ(read_wav(work / "demo.wav").data, delivered_bytes(demo));
    expect_sox_accepts(work / "demo.wav", 264600);
}

TEST_F(Cli, CorpusRefusalsCarryThePluginsLineAndLeaveNoOutput)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string newer =
        "stream version 0x410 (written by newer encoders); this decoder reads 0x402 to 0x40F";
    const std::string damaged = "damaged WavPack: a block at its start cannot be set up";
    // A refused file added to the corpus needs an entry here, or the assertion below ends the test
    // at its row. The DSD file has version 0x410 as well, yet its cause is DSD and not the newer
    // version, so the tool must look at that first.
    const std::map<std::string, std::string> causes = {
        {"audioscan_v3.wv",
         "stream version 0x003 (written by older encoders); this decoder reads 0x402 to 0x40F"},
        {"kfilemetadata_test.wv", newer},
        {"lofty_fuzz_crash-b583ce70.wv", damaged},
        {"taglib_dsd_stereo.wv", "DSD audio (stream version 0x410); this decoder reads PCM audio only"},
        {"taglib_infloop.wv", damaged},
        {"wsprdaemon_one-minute-silent-float.wv", newer},
    };
    const std::vector<ManifestRow> rows = corpus_rows(false);
    ASSERT_FALSE(rows.empty());
    for (const ManifestRow &row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_EQ(causes.count(row.file), 1u) << "a refused corpus file without its cause here";
        const ProgramRun refused = decode({"-d", work, row.path});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err,
                  "talvern-decode: " + row.path + ": " + causes.at(row.file) + " (" + row.error_line + ")\n");
        // Neither an output nor a temporary file may be left behind.
        EXPECT_TRUE(listing(work).empty());
    }
}

TEST_F(Cli, InfoPrintsTheFormatWithoutDecoding)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string corpus = corpus_dir() + "/";
    const ProgramRun hybrid = decode({"--info", corpus + "atl_lossyv440.wv"});
    EXPECT_EQ(hybrid.status, 0) << describe(hybrid);
    // 337180 / 44100 is 7.6458, and the expected line says 7.645: the duration is cut to
    // milliseconds, not rounded.
    EXPECT_EQ(hybrid.out, "File: " + corpus +
                              "atl_lossyv440.wv\n"
                              "Sample rate: 44100 Hz\n"
                              "Channels: 2\n"
                              "Bits per sample: 16\n"
                              "Bytes per sample: 2\n"
                              "Total samples: 337180\n"
                              "Duration: 7.645 s\n"
                              "Mode: hybrid (lossy)\n");

    const struct {
        const char *file;
        std::vector<std::string> lines;
    } cases[] = {
        {"musictag_440Hz.wv", {"Total samples: 44100\n", "Duration: 1.000 s\n", "Mode: lossless\n"}},
        {"mediafile_full.wv", {"Channels: 1\n", "Mode: lossless\n"}},
        {"taglib_no_length.wv", {"Total samples: unknown\n", "Duration: unknown\n"}},
        {"taglib_four_channels.wv", {"Channels: 1 (of 4 in the stream", "Mode: hybrid (lossy)\n"}},
    };
    std::vector<std::string> inputs{"--info"};
    for (const auto &c : cases)
        inputs.push_back(corpus + c.file);
    const ProgramRun info = decode(inputs);
    // An unknown length or channels left out do not make --info fail, though decoding fails for a
    // file with channels left out.
    EXPECT_EQ(info.status, 0) << describe(info);
    std::string remaining = info.out;
    for (const auto &c : cases) {
        // Each file's block starts with its name and ends before the next file's.
        const size_t start = remaining.find("File: " + corpus + c.file + "\n");
        ASSERT_EQ(start, 0u) << remaining;
        const size_t end = remaining.find("\nFile: ", 1);
        const std::string block = remaining.substr(0, end);
        for (const std::string &line : c.lines)
            EXPECT_NE(block.find(line), std::string::npos) << c.file << " lacks " << line << " in\n" << block;
        // The next heading moves to position 0, where the following round expects it. The last
        // block has no heading after it, so nothing remains.
        remaining = end == std::string::npos ? "" : remaining.substr(end + 1);
    }
}

TEST_F(Cli, VerifyReportsFramesAndChecksumErrors)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string good = corpus_dir() + "/musictag_440Hz.wv";
    const std::string damaged = corpus_dir() + "/audioscan_win-executable.wv";
    const std::string good_report = good + ": 44100 frames; no checksum errors; MD5 matches the original\n";

    const ProgramRun clean = decode({"--verify", good});
    EXPECT_EQ(clean.status, 0) << describe(clean);
    // A single input gives its report alone, without the summary line that a run of two inputs
    // adds.
    EXPECT_EQ(clean.out, good_report);
    EXPECT_EQ(clean.err, "");

    // The damaged file fails, and the files after it are still verified; its report stands even
    // with -q.
    for (const bool quiet : {false, true}) {
        std::vector<std::string> args{"--verify", damaged, good};
        if (quiet)
            args.insert(args.begin(), "-q");
        const ProgramRun mixed = decode(args);
        EXPECT_EQ(mixed.status, 1) << describe(mixed);
        // The good file's report goes to standard output and disappears with -q. The summary
        // counts the audio decoded, 1 second from either file, and not the 29.507 seconds the
        // damaged one promises.
        EXPECT_EQ(
            quiet ? mixed.out
                  : without_summary(mixed.out,
                                    "2 inputs: 1 verified, 1 failed, 0 with warnings; 2.000 s of audio in "),
            quiet ? "" : good_report);
        EXPECT_EQ(mixed.err,
                  not_whole(damaged, "44100 frames; 1 checksum error (the damaged blocks are muted); "
                                     "truncated: 1.000 of 29.507 s (44100 of 1301277 frames); MD5 not "
                                     "checked (none stored)"));
    }

    const ProgramRun quiet = decode({"--verify", "-q", good});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

// No -f is given, so no case may write a path that an earlier one has written. The cases show that
// .wv is replaced in either letter case, that a name without it gets .wav added, and that -o is
// taken as it stands.
TEST_F(Cli, OutputsAreNamedAfterTheInput)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes pcm = delivered_bytes(input);
    ASSERT_FALSE(pcm.empty());
    fs::create_directory(work / "into");
    fs::copy_file(input, work / "plain");
    fs::copy_file(input, work / "LOUD.WV");

    const struct {
        std::vector<std::string> args;
        fs::path output;
        bool raw;
    } cases[] = {
        {{input}, work / "sample.wav", false},
        {{"--raw", input}, work / "sample.raw", true},
        {{"-d", work / "into", input}, work / "into" / "sample.wav", false},
        {{work / "plain"}, work / "plain.wav", false},
        {{work / "LOUD.WV"}, work / "LOUD.wav", false},
        {{"-o", work / "named.pcm", "--raw", input}, work / "named.pcm", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        const ProgramRun decoded = decode(c.args);
        EXPECT_EQ(decoded.status, 0) << describe(decoded);
        // The text stops before the MD5 verdict, which is not what this test is about.
        EXPECT_NE(decoded.out.find(" -> " + c.output.string() +
                                   ": 44100 frames, 44100 Hz, 2 channels, 16 bits; no checksum errors; MD5 "),
                  std::string::npos)
            << decoded.out;
        // Without a terminal there is no progress display.
        EXPECT_EQ(decoded.err, "");
        EXPECT_EQ(c.raw ? read_bytes(c.output) : read_wav(c.output).data, pcm);
    }
    // The complete list also shows that no temporary file is left beside the outputs.
    EXPECT_EQ(listing(work), (std::set<std::string>{"LOUD.WV", "LOUD.wav", "into", "named.pcm", "plain",
                                                    "plain.wav", "sample.raw", "sample.wav", "sample.wv"}));
}

// With -o - the audio takes standard output, so the report must move to standard error. One stray
// byte of text would break the comparison with the file.
TEST_F(Cli, StandardOutputCarriesTheSameBytes)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const ProgramRun to_file = decode({"-q", input});
    ASSERT_EQ(to_file.status, 0) << describe(to_file);

    const ProgramRun wav = decode({"-o", "-", input});
    EXPECT_EQ(wav.status, 0) << describe(wav);
    EXPECT_EQ(wav.out, read_text(work / "sample.wav"));
    EXPECT_NE(wav.err.find(" -> standard output: 44100 frames"), std::string::npos) << wav.err;

    const ProgramRun raw = decode({"-q", "--raw", "-o", "-", input});
    EXPECT_EQ(raw.status, 0) << describe(raw);
    const Bytes pcm = delivered_bytes(input);
    EXPECT_EQ(raw.out, std::string(pcm.begin(), pcm.end()));
}

TEST_F(Cli, ExistingOutputIsKeptWithoutForce)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const fs::path output = work / "sample.wav";
    write_text(output, "keep me");

    const ProgramRun refused = decode({input});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "talvern-decode: " + input.string() + ": " + output.string() +
                               " already exists (-f replaces it)\n");
    EXPECT_EQ(read_text(output), "keep me");
    // The refusal must leave neither a changed output nor a temporary file.
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wav", "sample.wv"}));

    const ProgramRun forced = decode({"-q", "-f", input});
    EXPECT_EQ(forced.status, 0) << describe(forced);
    EXPECT_EQ(read_wav(output).data, delivered_bytes(input));
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wav", "sample.wv"}));
}

TEST_F(Cli, OutputNeverReplacesItsInput)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes stream = read_bytes(input);
    // With -f an existing output would be replaced, so it is the identity of the two files that
    // must stop this run.
    const ProgramRun itself = decode({"-f", "-o", input, input});
    EXPECT_EQ(itself.status, 1);
    EXPECT_EQ(itself.err,
              "talvern-decode: " + input.string() + ": " + input.string() + " is the input itself\n");
    EXPECT_EQ(read_bytes(input), stream);
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wv"}));
}

TEST_F(Cli, MissingInputFailsAndTheOthersAreStillDone)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const fs::path missing = work / "missing.wv";

    // The good input stands between two bad ones, so it is decoded only if the program goes on
    // after a failure. The messages follow the order of the arguments and appear in spite of -q.
    const ProgramRun mixed = decode({"-q", missing, input, work});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.err, "talvern-decode: " + missing.string() +
                             ": cannot read: No such file or directory\n"
                             "talvern-decode: " +
                             work.string() + ": cannot read: it is a folder\n");
    EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wav", "sample.wv"}));
    EXPECT_EQ(read_wav(work / "sample.wav").data, delivered_bytes(input));
}

TEST_F(Cli, NonWavpackInputLeavesNoOutput)
{
    const fs::path text = work / "notes.wv";
    const fs::path empty = work / "empty.wv";
    write_text(text, "Not audio at all, just a few words of text.\n");
    write_text(empty, "");

    const ProgramRun refused = decode({text, empty});
    EXPECT_EQ(refused.status, 1);
    const std::string plugin_line =
        " (TalvernAudioCodecWAVPACK: not compatible with this version of WavPack file!)\n";
    EXPECT_EQ(refused.err, "talvern-decode: " + text.string() + ": not WavPack: no WavPack block in it" +
                               plugin_line + "talvern-decode: " + empty.string() + ": empty" + plugin_line);
    // Nothing but the summary may be on standard output, so what is left without it is empty.
    EXPECT_EQ(
        without_summary(refused.out, "2 inputs: 0 decoded, 2 failed, 0 with warnings; 0.000 s of audio in "),
        "");
    EXPECT_EQ(listing(work), (std::set<std::string>{"empty.wv", "notes.wv"}));
}

TEST_F(Cli, UnwritableFolderLeavesNothing)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const fs::path locked = work / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    RunSetup without_override;
    without_override.without_dac_override = true;
    const ProgramRun refused = decode({"-d", locked, input}, without_override);
    if (refused.status == CANNOT_DROP_PRIVILEGE)
        GTEST_SKIP() << "running as root without the right to drop CAP_DAC_OVERRIDE";
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "talvern-decode: " + input.string() + ": cannot create a file in " +
                               locked.string() + ": Permission denied\n");
    EXPECT_TRUE(listing(locked).empty());
}

TEST_F(Cli, WriteFailureMidwayRemovesThePartialFile)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    // The outputs take 176 KiB; the limit stops them after the header, inside the audio.
    RunSetup small_files;
    small_files.file_size = 64 * 1024;
    for (const char *kind : {"sample.wav", "sample.raw"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> args{input};
        if (std::string(kind) == "sample.raw")
            args.insert(args.begin(), "--raw");
        const ProgramRun failed = decode(args, small_files);
        EXPECT_EQ(failed.status, 1) << describe(failed);
        EXPECT_EQ(failed.err, "talvern-decode: " + input.string() + ": cannot write " +
                                  (work / kind).string() + ": File too large\n");
        EXPECT_EQ(listing(work), (std::set<std::string>{"sample.wv"}));
    }
}

TEST_F(Cli, InterruptionRemovesTheTemporaryFile)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes stream = read_bytes(input);
    // The input comes through a FIFO, so the decoding waits, mid-stream, for bytes that never come.
    const fs::path live = make_fifo("live.wv");
    // Ended when a check below gives up while it still waits.
    StartedProgram program(words_of(TALVERN_DECODE, {live}), captured());

    // The program reads its input once: its look at the format and the decoding share the bytes.
    const int feed = open_when_read(live, program.pid);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, stream.data(), stream.size() / 2), static_cast<ssize_t>(stream.size() / 2));

    bool temporary_seen = false;
    for (int tries = 0; tries < 10000 && !temporary_seen; ++tries, usleep(1000))
        for (const std::string &name : listing(work))
            temporary_seen = temporary_seen || name.rfind(".live.wav.", 0) == 0;
    EXPECT_TRUE(temporary_seen) << "the output is written under a temporary name";
    kill(program.pid, SIGTERM);
    close(feed);
    const ProgramRun interrupted = program.finish();
    EXPECT_EQ(interrupted.status, 128 + SIGTERM) << describe(interrupted);
    EXPECT_EQ(listing(work), (std::set<std::string>{"live.wv", "sample.wv"}));
}

TEST_F(Cli, UsageErrorsExitWithTwo)
{
    // The files named here do not exist. Status 2 and a single line therefore show that the
    // arguments are judged before an input is opened, which would give status 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-q"},
        {"--bogus", "a.wv"},
        {"-x", "a.wv"},
        {"a.wv", "-o"},
        {"-o", "out.wav", "a.wv", "b.wv"},
        {"-o", "out.wav", "-d", "folder", "a.wv"},
        {"--info", "--verify", "a.wv"},
        {"--info", "-o", "out.wav", "a.wv"},
        {"--verify", "--raw", "a.wv"},
        {"-o", "", "a.wv"},
        {"-"},
        {"--verify", "-", "a.wv", "-"},
    };
    for (const std::vector<std::string> &args : cases) {
        const ProgramRun usage = decode(args);
        EXPECT_EQ(usage.status, 2) << describe(usage);
        EXPECT_EQ(usage.out, "");
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the program's name.
        EXPECT_EQ(usage.err.rfind("talvern-decode: ", 0), 0u) << usage.err;
        EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 1) << usage.err;
    }
}

TEST_F(Cli, HelpVersionAndPluginChoice)
{
    const ProgramRun help = decode({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: talvern-decode [options] FILE.wv...\n", 0), 0u) << help.out;

    const ProgramRun version = decode({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("talvern-decode with TalvernAudioCodecWAVPACK 2.0.24 (") +
                               fs::canonical(TALVERN_PLUGIN_PATH).string() + ")\n");

    // A plug-in given by --plugin is printed as written, while the one the program finds by itself
    // is printed with its canonical path.
    const ProgramRun named = decode({"--plugin", TALVERN_PLUGIN_PATH, "--version"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, std::string("talvern-decode with TalvernAudioCodecWAVPACK 2.0.24 (") +
                             TALVERN_PLUGIN_PATH + ")\n");

    const ProgramRun absent = decode({"--plugin", root / "none.so", "--version"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(
        absent.err.rfind("talvern-decode: cannot load the plug-in " + (root / "none.so").string() + ": ", 0),
        0u)
        << absent.err;
}

TEST_F(Cli, InstalledProgramFindsTheInstalledPlugin)
{
    const fs::path prefix = root / "prefix";
    const ProgramRun install = run(TALVERN_CMAKE, {"--install", TALVERN_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << describe(install);

    fs::path program, plugin;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(prefix)) {
        if (entry.path().filename() == "talvern-decode")
            program = entry.path();
        if (entry.path().filename() == "TalvernAudioCodecWAVPACK.so")
            plugin = entry.path();
    }
    ASSERT_FALSE(program.empty() || plugin.empty()) << install.out;
    EXPECT_EQ(program.parent_path(), prefix / "bin");
    EXPECT_EQ(plugin.parent_path().filename(), "talvern");

    const ProgramRun version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.out, "talvern-decode with TalvernAudioCodecWAVPACK 2.0.24 (" +
                               fs::canonical(plugin).string() + ")\n");

    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const ProgramRun decoded = run(program, {"-q", input});
    EXPECT_EQ(decoded.status, 0) << describe(decoded);
    EXPECT_EQ(read_wav(work / "sample.wav").data, delivered_bytes(input));
}

TEST_F(Cli, StreamsCutShortAreNotTheWholeOriginal)
{
    fs::path full;
    ASSERT_TRUE(write_stream("tone", make_pcm(2, 2, false, 0, 44100), {"--block", "22050"}, full));
    const Bytes stream = read_bytes(full);
    const std::vector<size_t> blocks = block_offsets(stream);
    // 44100 frames in blocks of 22050 make two blocks, and the cuts below depend on the second
    // one's offset.
    ASSERT_EQ(blocks.size(), 2u);
    // A cut between the blocks loses the second block's 22050 frames and is reported as truncated.
    // A cut halfway through it keeps its header, so its frames still count, muted, and only the
    // checksum fails.
    const struct {
        const char *name;
        size_t size;
        uint64_t frames;
        const char *checks;
    } cases[] = {
        {"between_blocks", blocks[1], 22050,
         "no checksum errors; truncated: 0.500 of 1.000 s (22050 of 44100 frames)"},
        {"inside_block", blocks[1] + (stream.size() - blocks[1]) / 2, 44100,
         "1 checksum error (the damaged blocks are muted)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cut = write_file(std::string(c.name) + ".wv",
                                        Bytes(stream.begin(), stream.begin() + static_cast<long>(c.size)));
        const std::string frames = std::to_string(c.frames) + " frames";
        const std::string checks = std::string("; ") + c.checks + "; MD5 not checked (none stored)";

        const ProgramRun verified = decode({"-q", "--verify", cut});
        EXPECT_EQ(verified.status, 1) << describe(verified);
        EXPECT_EQ(verified.out, "");
        EXPECT_EQ(verified.err, not_whole(cut, frames + checks));

        // The output is kept, as far as it goes.
        const fs::path wav = work / (std::string(c.name) + ".wav");
        const ProgramRun decoded = decode({"-q", cut});
        EXPECT_EQ(decoded.status, 1) << describe(decoded);
        EXPECT_EQ(decoded.err, not_whole(cut.string() + " -> " + wav.string(),
                                         frames + ", 44100 Hz, 2 channels, 16 bits" + checks));
        EXPECT_EQ(read_wav(wav).info.frames, static_cast<sf_count_t>(c.frames));

        const ProgramRun info = decode({"--info", cut});
        EXPECT_EQ(info.status, 0) << describe(info);
        // --info takes the total from the header and does not notice that the stream ends early,
        // hence its status 0.
        EXPECT_NE(info.out.find("Total samples: 44100\n"), std::string::npos) << info.out;
    }

    // A real file cut where its second block begins; its MD5 was in the part cut off.
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const Bytes real = read_bytes(corpus_dir() + "/musictag_440Hz.wv");
    const fs::path cut = write_file("cut.wv", Bytes(real.begin(), real.begin() + 11934));
    const ProgramRun verified = decode({"--verify", cut});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err,
              not_whole(cut, "22050 frames; no checksum errors; truncated: 0.500 of 1.000 s (22050 of "
                             "44100 frames); MD5 not checked (none stored)"));
}

// The channels are coded in groups of 2, 2, 1 and 1, and only the first group is decoded, so 2 of
// 6 are left. That is a failure for --verify as well, though no checksum is wrong.
TEST_F(Cli, ChannelsLeftOutAreReported)
{
    fs::path six;
    ASSERT_TRUE(write_stream("six", make_pcm(6, 2, false, 0, 5000), {"--groups", "2,2,1,1"}, six));
    const std::string checks = "; no checksum errors; 6 channels in the stream, the first 2 decoded; MD5 not "
                               "checked (none stored)";
    const ProgramRun decoded = decode({six});
    EXPECT_EQ(decoded.status, 1) << describe(decoded);
    EXPECT_EQ(decoded.out, "");
    EXPECT_EQ(decoded.err, not_whole(six.string() + " -> " + (work / "six.wav").string(),
                                     "5000 frames, 44100 Hz, 2 channels, 16 bits" + checks));
    const Wav wav = read_wav(work / "six.wav");
    EXPECT_EQ(wav.info.channels, 2);
    EXPECT_TRUE(wav.data == delivered_bytes(six)) << "the output is kept";

    const ProgramRun verified = decode({"--verify", six});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.err, not_whole(six, "5000 frames" + checks));

    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string four = corpus_dir() + "/taglib_four_channels.wv";
    const ProgramRun real = decode({"-q", "--verify", four});
    EXPECT_EQ(real.status, 1);
    EXPECT_NE(real.err.find("; 4 channels in the stream, the first 1 decoded;"), std::string::npos)
        << real.err;
}

TEST_F(Cli, PipedInputGivesTheSameBytesAndReportAsTheFile)
{
    std::vector<fs::path> inputs;
    fs::path written;
    ASSERT_TRUE(write_stream("written", make_pcm(2, 2, false, 0, 50000), {"--block", "4000"}, written));
    inputs.push_back(written);
    if (!corpus_dir().empty()) {
        // Its APEv2 tag, which a file carries and a read-once input cannot, is left out.
        inputs.push_back(write_file("musictag_440Hz.wv",
                                    blocks_only(read_bytes(fs::path(corpus_dir()) / "musictag_440Hz.wv"))));
    }
    for (const fs::path &input : inputs) {
        SCOPED_TRACE(input);
        const Bytes stream = read_bytes(input);
        const struct {
            std::vector<std::string> file_args;
            std::vector<std::string> piped_args;
            const char *piped_name;
            TagsNote note;
        } cases[] = {
            {{"-o", "-", input}, {"-o", "-", "-"}, "standard input", TagsNote::decode},
            {{"--raw", "-o", "-", input}, {"--raw", "-o", "-", "-"}, "standard input", TagsNote::none},
            {{"--verify", input}, {"--verify", "-"}, "standard input", TagsNote::none},
            {{"--verify", input}, {"--verify", "/dev/stdin"}, "/dev/stdin", TagsNote::none},
            {{"--info", input}, {"--info", "-"}, "standard input", TagsNote::info},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.piped_args[c.piped_args.size() - 2]);
            const ProgramRun from_file = decode(c.file_args);
            const ProgramRun piped = decode_piped(c.piped_args, stream);
            EXPECT_EQ(piped.status, 0) << describe(piped);
            EXPECT_EQ(from_file.status, 0) << describe(from_file);
            EXPECT_FALSE(from_file.out.empty());
            EXPECT_EQ(piped.out,
                      replaced(from_file.out, input.string(), c.piped_name) + tags_note_out(c.note));
            EXPECT_EQ(piped.err, tags_note_err(c.note, c.piped_name) +
                                     replaced(from_file.err, input.string(), c.piped_name));
        }
    }
}

TEST_F(Cli, FifoInputIsReadOnceToItsEnd)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const Bytes stream = read_bytes(input);
    const fs::path fifo = make_fifo("fifo.wv");
    const struct {
        std::vector<std::string> file_args;
        std::vector<std::string> fifo_args;
        TagsNote note;
    } cases[] = {
        {{"--verify", input}, {"--verify", fifo}, TagsNote::none},
        {{"--info", input}, {"--info", fifo}, TagsNote::info},
        {{"-o", work / "file.wav", input}, {"-o", work / "fifo.wav", fifo}, TagsNote::decode},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fifo_args[0]);
        const ProgramRun from_file = decode(c.file_args);
        StartedProgram program(words_of(TALVERN_DECODE, c.fifo_args), captured());
        const int feed = open_when_read(fifo, program.pid);
        ASSERT_GE(feed, 0);
        // --info stops reading early: the rest of the write then fails, as for a pipe.
        (void)!write(feed, stream.data(), stream.size());
        close(feed);
        const ProgramRun from_fifo = program.finish();
        EXPECT_EQ(from_fifo.status, 0) << describe(from_fifo);
        EXPECT_EQ(from_fifo.out,
                  replaced(replaced(from_file.out, input.string(), fifo.string()), "file.wav", "fifo.wav") +
                      tags_note_out(c.note));
        EXPECT_EQ(from_fifo.err, tags_note_err(c.note, fifo.string()));
    }
    EXPECT_TRUE(read_bytes(work / "fifo.wav") == read_bytes(work / "file.wav"));
}

TEST_F(Cli, StoredMd5IsChecked)
{
    // The MD5 stored is taken of the PCM as delivered, of its bytes xor 0x80 (one-byte samples
    // as signed), or of other audio.
    enum class Digest { delivered, signed_bytes, other };
    const std::vector<std::string> &mono8 = mono8_form.writer_options;
    const struct {
        const char *name;
        int channels;
        int bytes;
        std::vector<std::string> writer_options;
        Digest digest;
        const char *md5_item;
        int status;
    } cases[] = {
        {"stereo16", 2, 2, {}, Digest::delivered, "MD5 matches the original", 0},
        {"stereo16_signed", 2, 2, {}, Digest::signed_bytes, "MD5 MISMATCH", 1},
        {"mono8", 1, 1, mono8, Digest::delivered, "MD5 matches the original", 0},
        {"mono8_signed", 1, 1, mono8, Digest::signed_bytes, "MD5 matches the original", 0},
        {"mono8_other", 1, 1, mono8, Digest::other, "MD5 MISMATCH", 1},
        {"hybrid", 2, 2, {"--hybrid", "768"}, Digest::delivered, "MD5 not checked (hybrid: lossy)", 0},
        {"six",
         6,
         2,
         {"--groups", "2,2,1,1"},
         Digest::delivered,
         "MD5 not checked (only 2 of 6 channels decoded)",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes pcm = make_pcm(c.channels, c.bytes, false, 0, 3000);
        fs::path written;
        ASSERT_TRUE(write_stream(c.name, pcm, c.writer_options, written));
        Bytes digested = pcm;
        if (c.digest != Digest::delivered)
            for (uint8_t &byte : digested)
                byte ^= c.digest == Digest::signed_bytes ? 0x80 : 0x01;
        Bytes stream = read_bytes(written);
        const Bytes block = md5_block(stream, md5_of(digested));
        stream.insert(stream.end(), block.begin(), block.end());
        const fs::path path = write_file(std::string(c.name) + ".wv", stream);

        const ProgramRun verified = decode({"--verify", path});
        EXPECT_EQ(verified.status, c.status) << describe(verified);
        const std::string report = verified.out + verified.err;
        // The leading separator and the closing newline make sure that the MD5 item is whole and
        // the last one of the report.
        EXPECT_NE(report.find(std::string("; ") + c.md5_item + "\n"), std::string::npos) << report;
    }

    // The writer's own MD5 of its input, in either place, for each sample form.
    for (const WrittenForm &form : {mono8_form, joint16_form, shifted24_form, mono32_form, float_form}) {
        for (const char *place : {"--md5", "--md5-block"}) {
            SCOPED_TRACE(std::string(form.name) + " " + place);
            std::vector<std::string> options = form.writer_options;
            options.push_back(place);
            fs::path written;
            ASSERT_TRUE(write_stream(form.name,
                                     make_pcm(form.channels, form.bytes, form.is_float, form.shift, 3000),
                                     options, written));
            const ProgramRun verified = decode({"--verify", written});
            EXPECT_EQ(verified.status, 0) << describe(verified);
            EXPECT_EQ(verified.out,
                      written.string() + ": 3000 frames; no checksum errors; MD5 matches the original\n");
        }
    }

    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string real = corpus_dir() + "/musictag_440Hz.wv";
    const ProgramRun clean = decode({"--verify", real});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, real + ": 44100 frames; no checksum errors; MD5 matches the original\n");
    // One byte changed inside the first block's audio.
    Bytes changed = read_bytes(real);
    // The first block starts at 0, so half the second one's offset lies in the middle of the
    // first: 11934 / 2 = 5967. The flipped bit breaks that block's checksum, and muting the block
    // makes the MD5 differ too.
    changed[block_offsets(changed)[1] / 2] ^= 0x10;
    const fs::path damaged = write_file("changed.wv", changed);
    const ProgramRun failed = decode({"--verify", damaged});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(
        failed.err,
        not_whole(damaged, "44100 frames; 1 checksum error (the damaged blocks are muted); MD5 MISMATCH"));
}

TEST_F(Cli, RefusalsSayWhatTheFileIs)
{
    const auto text = [](const std::string &chars) { return Bytes(chars.begin(), chars.end()); };
    const auto joined = [](Bytes front, const Bytes &back) {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    const auto padded = [](Bytes bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const std::string search_failed = "not compatible with this version of WavPack file!";
    const Bytes riff = padded(text(std::string("RIFF\x24\x10\0\0WAVEfmt ", 16)), 64);
    struct Case {
        std::string name;
        Bytes bytes;
        std::string cause;
        std::string message;
    };
    std::vector<Case> cases = {
        {"empty", {}, "empty", search_failed},
        {"text", text("Not audio at all, just words.\n"), "not WavPack: no WavPack block in it",
         search_failed},
        {"riff", riff, "not WavPack: RIFF/WAVE audio", search_failed},
        {"flac", padded(text(std::string("fLaC\0\0\0\x22", 8)), 200), "not WavPack: FLAC audio",
         search_failed},
        {"id3", padded(text(std::string("ID3\x04\0\0\0\0\0\x20", 10)), 300),
         "not WavPack: an ID3 tag (MP3 audio)", search_failed},
        {"mpeg", padded(text("\xFF\xFB\x90\x64"), 417), "not WavPack: an MPEG audio frame (MP3)",
         search_failed},
        {"ogg", padded(text(std::string("OggS\0\x02", 6)), 200), "not WavPack: an Ogg stream", search_failed},
        {"far", padded(riff, (1u << 20) + 1),
         "no WavPack block found within the first 1 MiB (it looks like RIFF/WAVE audio)", search_failed},
    };
    fs::path written, with_empty;
    ASSERT_TRUE(write_stream("written", make_pcm(2, 2, false, 0, 3000), {"--block", "1000"}, written));
    ASSERT_TRUE(write_stream("with_empty", make_pcm(1, 2, false, 0, 100),
                             {"--channels", "1", "--empty-blocks"}, with_empty));
    const Bytes stream = read_bytes(written);
    // Every block header patched as another encoder's blocks would read.
    const auto patched = [&stream](uint32_t version, uint32_t flags) {
        Bytes bytes = stream;
        for (const size_t at : block_offsets(bytes)) {
            put_le16(&bytes[at + 8], static_cast<uint16_t>(version));
            put_le32(bytes, at + 24, le32(bytes, at + 24) | flags);
        }
        return bytes;
    };
    const Bytes with_empty_stream = read_bytes(with_empty);
    const Bytes empty_block(with_empty_stream.begin(),
                            with_empty_stream.begin() +
                                static_cast<long>(block_offsets(with_empty_stream)[1]));
    const std::vector<Case> wavpack_cases = {
        {"newer", patched(0x410, 0),
         "stream version 0x410 (written by newer encoders); this decoder reads 0x402 to 0x40F",
         search_failed},
        {"older", patched(0x401, 0),
         "stream version 0x401 (written by older encoders); this decoder reads 0x402 to 0x40F",
         search_failed},
        {"dsd", patched(0x407, 0x80000000u),
         "DSD audio (stream version 0x407); this decoder reads PCM audio only", search_failed},
        {"reserved", patched(0x407, 0x40000000u), "WavPack with a flag this decoder does not know (bit 30)",
         search_failed},
        {"beyond", joined(Bytes((1u << 20) + 1), stream), "no WavPack block found within the first 1 MiB",
         search_failed},
        {"header_only", Bytes(stream.begin(), stream.begin() + 32),
         "damaged WavPack: a block at its start cannot be set up", "invalid WavPack file!"},
        {"no_audio", empty_block, "WavPack without a block of audio", search_failed},
    };
    cases.insert(cases.end(), wavpack_cases.begin(), wavpack_cases.end());
    const fs::path outputs = root / "outputs";
    fs::create_directory(outputs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write_file(c.name + ".wv", c.bytes);
        const std::string line = c.cause + " (TalvernAudioCodecWAVPACK: " + c.message + ")\n";
        const ProgramRun refused = decode({"-d", outputs, path});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "talvern-decode: " + path.string() + ": " + line);
        EXPECT_TRUE(listing(outputs).empty());
        const ProgramRun piped = decode_piped({"--verify", "-"}, c.bytes);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.err, "talvern-decode: standard input: " + line);
    }
}

// The tool keeps what the decoder's look at a stream read, for the codec to read again, up to a
// bound: a stream whose audio starts further in is refused by the tool, with its reason.
TEST_F(Cli, StartBeyondTheReplayBoundIsRefused)
{
    fs::path written;
    ASSERT_TRUE(write_stream("written", make_pcm(1, 2, false, 0, 100), {"--channels", "1", "--empty-blocks"},
                             written));
    const Bytes stream = read_bytes(written);
    // The second block's offset is also the first one's length, as the stream starts with a block.
    const long first_block_end = static_cast<long>(block_offsets(stream)[1]);
    // Five blocks without audio, each behind almost 1 MiB of bytes that are not WavPack.
    Bytes far;
    for (int i = 0; i < 5; ++i) {
        // The gap of 1000000 bytes stays below the 1048576 of 1 MiB, so a search from one block
        // reaches the next. Five gaps put the audio beyond 5000000 bytes, past the tool's bound of
        // 4 * 1048576 = 4194304.
        far.resize(far.size() + 1000000);
        far.insert(far.end(), stream.begin(), stream.begin() + first_block_end);
    }
    far.insert(far.end(), stream.begin() + first_block_end, stream.end());
    const fs::path path = write_file("far.wv", far);
    // Makes sure that the refusal below comes from the tool's own bound and not from a stream the
    // plug-in could not decode either.
    ASSERT_FALSE(delivered_bytes(path).empty()) << "the plug-in itself decodes it";
    const ProgramRun refused = decode({"--verify", path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "talvern-decode: " + path.string() +
                  ": its first block of audio lies beyond the first 4 MiB, more than this tool keeps to "
                  "read the input once\n");
}
