// A WavPack library moved to FLAC as users of flac expect it: every tag and the cover art seen by
// metaflac, every FLAC output passing flac -t, 32-bit audio, seek tables, flac's levels, and the
// parts --skip and --until cut, in every output format.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio_read.h"
#include "program_run.h"
#include "tag_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void put_file(const fs::path &path, const void *bytes, size_t size)
{
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char *>(bytes), static_cast<std::streamsize>(size));
}

// The lines of metaflac --list that follow "METADATA block #N" up to the next block, by block.
std::vector<std::string> metadata_blocks(const std::string &listing)
{
    std::vector<std::string> blocks;
    for (size_t at = listing.find("METADATA block #"); at != std::string::npos;) {
        const size_t next = listing.find("METADATA block #", at + 1);
        blocks.push_back(listing.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return blocks;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class Flac : public ::testing::Test {
  protected:
    void SetUp() override
    {
        work = new_temporary_folder("flac");
        ASSERT_FALSE(work.empty());
    }
    void TearDown() override { fs::remove_all(work); }

    ProgramRun decode(std::vector<std::string> args)
    {
        args.insert(args.begin(), TALVERN_DECODE);
        return run_program(args);
    }

    // A stream of a tone with a little noise from the test writer, in the given layout, with the
    // writer's extra options; false when the writer fails.
    bool written_stream(const std::string &name, double seconds, int bytes_per_sample, int channels,
                        const std::vector<std::string> &options, fs::path &stream)
    {
        const auto frames = static_cast<uint32_t>(seconds * 44100);
        Bytes pcm;
        uint32_t noise = 1;
        for (uint32_t i = 0; i < frames; ++i)
            for (int channel = 0; channel < channels; ++channel) {
                noise = noise * 1664525u + 1013904223u;
                const double level =
                    0.5 * std::sin(i * (0.02 + 0.01 * channel)) + 0.01 * ((noise >> 16) / 65536.0 - 0.5);
                auto bits = static_cast<uint32_t>(
                    std::lround(level * (std::ldexp(1.0, 8 * bytes_per_sample - 1) - 1)));
                if (bytes_per_sample == 1)
                    bits += 128;
                for (int byte = 0; byte < bytes_per_sample; ++byte)
                    pcm.push_back(static_cast<uint8_t>(bits >> (8 * byte)));
            }
        const fs::path raw = work / (name + ".pcm");
        put_file(raw, pcm.data(), pcm.size());
        stream = work / (name + ".wv");
        std::vector<std::string> args{TALVERN_WVWRITE, "--md5",
                                      "--bytes",       std::to_string(bytes_per_sample),
                                      "--channels",    std::to_string(channels)};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {raw, stream});
        const ProgramRun written = run_program(args);
        EXPECT_EQ(written.status, 0) << describe(written);
        fs::remove(raw);
        return written.status == 0;
    }

    // Debian's flac tests the file, its MD5 included where it is set.
    void expect_flac_passes(const fs::path &path)
    {
        const ProgramRun tested = run_program({"flac", "-s", "-t", path});
        ASSERT_NE(tested.status, 127) << "flac is missing: scripts/setup.sh installs it";
        EXPECT_EQ(tested.status, 0) << path << ": " << describe(tested);
    }

    // The samples of a FLAC file as Debian's flac decodes them, in ReadBytes' layout (16 to 32 bits).
    Bytes flac_decoded(const fs::path &path)
    {
        const fs::path raw = work / "flac-decoded.raw";
        const ProgramRun decoded = run_program({"flac", "-s", "-d", "-f", "--force-raw-format",
                                                "--endian=little", "--sign=signed", "-o", raw, path});
        EXPECT_EQ(decoded.status, 0) << describe(decoded);
        return read_bytes(raw);
    }

    std::string metaflac_list(const fs::path &path)
    {
        const ProgramRun listed = run_program({"metaflac", "--list", path});
        EXPECT_EQ(listed.status, 0) << describe(listed);
        return listed.out;
    }

    fs::path work;
};

// --info's value of a text item as the item holds it (--info shows a line break as \n).
std::string unescaped(std::string shown)
{
    for (size_t at = shown.find("\\n"); at != std::string::npos; at = shown.find("\\n", at + 1))
        shown.replace(at, 2, "\n");
    return shown;
}

// The Vorbis comments a text item should become, by a table of the usual names of its own.
std::vector<std::string> expected_comments(const std::string &key, const std::string &value)
{
    std::string name;
    for (const char c : key)
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::map<std::string, std::string> renamed = {{"YEAR", "DATE"}, {"ALBUM ARTIST", "ALBUMARTIST"}};
    const std::map<std::string, std::pair<std::string, std::string>> split = {
        {"TRACK", {"TRACKNUMBER", "TRACKTOTAL"}}, {"DISC", {"DISCNUMBER", "DISCTOTAL"}}};
    if (renamed.count(name))
        return {renamed.at(name) + "=" + value};
    const size_t slash = value.find('/');
    if (split.count(name) && slash != std::string::npos)
        return {split.at(name).first + "=" + value.substr(0, slash),
                split.at(name).second + "=" + value.substr(slash + 1)};
    if (split.count(name))
        return {split.at(name).first + "=" + value};
    return {name + "=" + value};
}

} // namespace

TEST_F(Flac, MetaflacListsEveryTextItemOfTheCorpusFilesAndTheirCover)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    for (const char *file : {"mediafile_full.wv", "musictag_440Hz.wv"}) {
        SCOPED_TRACE(file);
        const std::string input = corpus_dir() + "/" + file;
        const ProgramRun info = decode({"--info", input});
        ASSERT_EQ(info.status, 0) << describe(info);
        const fs::path output = work / "out.flac";
        const ProgramRun decoded = decode({"-q", "-f", "-o", output, input});
        ASSERT_EQ(decoded.status, 0) << describe(decoded);
        expect_flac_passes(output);

        const ProgramRun tags = run_program({"metaflac", "--export-tags-to=-", output});
        ASSERT_EQ(tags.status, 0) << describe(tags);
        // Every text item of --info, "  key: value", is among the comments.
        size_t items = 0;
        for (size_t at = info.out.find("\n  "); at != std::string::npos; at = info.out.find("\n  ", at + 1)) {
            const std::string line = info.out.substr(at + 3, info.out.find('\n', at + 1) - at - 3);
            const size_t colon = line.find(": ");
            if (colon == std::string::npos || has(line, "binary, "))
                continue;
            ++items;
            for (const std::string &comment :
                 expected_comments(line.substr(0, colon), unescaped(line.substr(colon + 2))))
                EXPECT_TRUE(has("\n" + tags.out, "\n" + comment + "\n")) << comment << " in\n" << tags.out;
        }
        EXPECT_EQ(items, std::string(file) == "mediafile_full.wv" ? 28u : 12u);

        // STREAMINFO holds the MD5 of the audio, the seek table its one point of a 1 s stream.
        const std::string listing = metaflac_list(output);
        const Bytes pcm = delivered_bytes(input);
        EXPECT_TRUE(has(listing, "MD5 signature: " + md5_hex(pcm.data(), pcm.size()))) << listing;
        EXPECT_TRUE(has(listing, "type: 3 (SEEKTABLE)")) << listing;
        EXPECT_TRUE(has(listing, "type: 1 (PADDING)\n  is last: true\n  length: 8192\n")) << listing;
        EXPECT_TRUE(flac_decoded(output) == pcm);
    }

    // The front cover of musictag_440Hz.wv, the image bytes of its item after the file name.
    const std::string input = corpus_dir() + "/musictag_440Hz.wv";
    const Bytes file = read_bytes(input);
    const std::string named = std::string("Cover Art (Front).jpg") + '\0';
    const auto name_at = std::search(file.begin(), file.end(), named.begin(), named.end());
    ASSERT_NE(name_at, file.end());
    const Bytes image(name_at + static_cast<ptrdiff_t>(named.size()),
                      name_at + static_cast<ptrdiff_t>(13042));
    const fs::path output = work / "cover.flac";
    ASSERT_EQ(decode({"-q", "-o", output, input}).status, 0);
    const std::string listing = metaflac_list(output);
    for (const char *line :
         {"type: 6 (PICTURE)", "type: 3 (Cover (front))", "MIME type: image/jpeg",
          "description: Cover Art (Front).jpg", "width: 314", "height: 314", "data length: 13020"})
        EXPECT_TRUE(has(listing, line)) << line << " in\n" << listing;
    const ProgramRun exported =
        run_program({"metaflac", "--export-picture-to=" + (work / "cover.jpg").string(), output});
    ASSERT_EQ(exported.status, 0) << describe(exported);
    EXPECT_TRUE(read_bytes(work / "cover.jpg") == image);
}

TEST_F(Flac, CoversOfABuiltTagBecomePictureBlocks)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("covered", 0.5, 2, 2, {}, stream));
    const std::string png = tiny_png(), jpeg = tiny_jpeg();
    const Bytes tag = ape_tag_bytes({{"Title", "Covered"},
                                     {"Cover Art (Front)", std::string("front.png\0", 10) + png, true},
                                     {"Cover Art (Back)", std::string("back.jpg\0", 9) + jpeg, true},
                                     {"Notes", "binary, not a picture", true}});
    std::ofstream(stream, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char *>(tag.data()), static_cast<std::streamsize>(tag.size()));

    const ProgramRun info = decode({"--info", stream});
    EXPECT_TRUE(has(info.out, "  Cover Art (Front): binary, 83 bytes (a picture in FLAC outputs)\n"))
        << info.out;
    EXPECT_TRUE(has(info.out, "  Notes: binary, 21 bytes (not copied into outputs)\n")) << info.out;

    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "to standard output" : "to a file");
        const fs::path output = work / "covered.flac";
        const ProgramRun decoded = piped
                                       ? run_program({"sh", "-c",
                                                      std::string(TALVERN_DECODE) + " -q --format flac -c '" +
                                                          stream.string() + "' > '" + output.string() + "'"})
                                       : decode({"-q", "-f", "-o", output, stream});
        ASSERT_EQ(decoded.status, 0) << describe(decoded);
        expect_flac_passes(output);
        const std::vector<std::string> blocks = metadata_blocks(metaflac_list(output));
        std::vector<std::pair<size_t, std::string>> pictures; // block number, its listing
        for (size_t i = 0; i < blocks.size(); ++i)
            if (has(blocks[i], "type: 6 (PICTURE)"))
                pictures.emplace_back(i, blocks[i]);
        ASSERT_EQ(pictures.size(), 2u);
        const struct {
            std::vector<std::string> lines;
            std::string image;
        } expected[] = {
            {{"type: 3 (Cover (front))", "MIME type: image/png", "description: front.png", "width: 2",
              "height: 3", "depth: 24", "data length: 73"},
             png},
            {{"type: 4 (Cover (back))", "MIME type: image/jpeg", "description: back.jpg", "width: 8",
              "height: 8", "depth: 8", "data length: 159"},
             jpeg},
        };
        for (size_t i = 0; i < 2; ++i) {
            for (const std::string &line : expected[i].lines)
                EXPECT_TRUE(has(pictures[i].second, "  " + line + "\n")) << line << " in\n"
                                                                         << pictures[i].second;
            const fs::path image = work / "image";
            const ProgramRun exported =
                run_program({"metaflac", "--block-number=" + std::to_string(pictures[i].first),
                             "--export-picture-to=" + image.string(), output});
            ASSERT_EQ(exported.status, 0) << describe(exported);
            const Bytes bytes = read_bytes(image);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected[i].image);
        }
    }
}

TEST_F(Flac, IntegerStreamsOfEveryWidthGoToFlacAndBackBitForBit)
{
    const struct {
        int bytes;
        int channels;
        std::vector<std::string> options;
    } kinds[] = {
        {4, 2, {}},
        {4, 1, {}},
        {3, 2, {}},
        {2, 1, {}},
    };
    for (const auto &kind : kinds) {
        SCOPED_TRACE(std::to_string(8 * kind.bytes) + " bits, " + std::to_string(kind.channels) +
                     " channels");
        fs::path stream;
        ASSERT_TRUE(written_stream("wide", 0.7, kind.bytes, kind.channels, kind.options, stream));
        const Bytes pcm = delivered_bytes(stream);
        ASSERT_FALSE(pcm.empty());
        const fs::path output = work / "wide.flac";
        const ProgramRun decoded = decode({"-f", "-o", output, stream});
        ASSERT_EQ(decoded.status, 0) << describe(decoded);
        EXPECT_TRUE(has(decoded.out, "MD5 matches the original")) << decoded.out;
        expect_flac_passes(output);
        EXPECT_TRUE(has(metaflac_list(output), "bits-per-sample: " + std::to_string(8 * kind.bytes) + "\n"));
        EXPECT_TRUE(flac_decoded(output) == pcm) << "flac -d gives the bytes ReadBytes delivers";
    }
}

TEST_F(Flac, MinuteLongStreamHasASeekTableAndFlacsLevels)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("minute", 60, 2, 2, {}, stream));
    const Bytes pcm = delivered_bytes(stream);
    const struct {
        std::vector<std::string> args;
        const char *name;
    } levels[] = {
        {{"-0"}, "0"},
        {{"--fast"}, "fast"},
        {{"--compression-level-0"}, "long0"},
        {{}, "default"},
        {{"-5"}, "5"},
        {{"-8"}, "8"},
        {{"--best"}, "best"},
        {{"--compression-level-8"}, "long8"},
        {{"-8", "-3"}, "3"}, // the last level given counts
    };
    std::map<std::string, Bytes> files;
    for (const auto &level : levels) {
        SCOPED_TRACE(level.name);
        const fs::path output = work / (std::string(level.name) + ".flac");
        std::vector<std::string> args = level.args;
        args.insert(args.end(), {"-q", "-o", output, stream});
        const ProgramRun decoded = decode(args);
        ASSERT_EQ(decoded.status, 0) << describe(decoded);
        expect_flac_passes(output);
        files[level.name] = read_bytes(output);
        // A seek point every 10 s, each at the frame that holds its time.
        const std::string listing = metaflac_list(output);
        EXPECT_TRUE(has(listing, "type: 3 (SEEKTABLE)\n  is last: false\n  length: 108\n  seek points: 6\n"))
            << listing;
        EXPECT_TRUE(has(listing, "point 0: sample_number=0,")) << listing;
        EXPECT_TRUE(has(listing, "total samples: 2646000\n")) << listing;
        EXPECT_TRUE(has(listing, "MD5 signature: " + md5_hex(pcm.data(), pcm.size()))) << listing;
    }
    EXPECT_LT(files["8"].size(), files["0"].size());
    EXPECT_LT(files["8"].size(), files["default"].size());
    EXPECT_LT(files["default"].size(), files["0"].size());
    EXPECT_TRUE(files["default"] == files["5"]);
    EXPECT_TRUE(files["best"] == files["8"] && files["long8"] == files["8"]);
    EXPECT_TRUE(files["fast"] == files["0"] && files["long0"] == files["0"]);
    EXPECT_FALSE(files["3"] == files["8"]);
    EXPECT_TRUE(flac_decoded(work / "8.flac") == pcm);

    // Into a pipe, as flac writes one: the length ahead, no MD5, no seek table, the padding kept.
    const fs::path piped = work / "piped.flac";
    const ProgramRun decoded = run_program({"sh", "-c",
                                            std::string(TALVERN_DECODE) + " -q --format flac -c '" +
                                                stream.string() + "' | cat > '" + piped.string() + "'"});
    ASSERT_EQ(decoded.status, 0) << describe(decoded);
    expect_flac_passes(piped);
    const std::string listing = metaflac_list(piped);
    EXPECT_TRUE(has(listing, "total samples: 2646000\n")) << listing;
    EXPECT_TRUE(has(listing, "MD5 signature: 00000000000000000000000000000000\n")) << listing;
    EXPECT_FALSE(has(listing, "SEEKTABLE")) << listing;
    EXPECT_TRUE(has(listing, "type: 1 (PADDING)")) << listing;
    EXPECT_TRUE(flac_decoded(piped) == pcm);
}

TEST_F(Flac, SkipAndUntilGiveTheSliceOfTheWholeDecodeInEveryFormat)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("whole", 2, 2, 2, {}, stream));
    const Bytes pcm = delivered_bytes(stream);
    ASSERT_EQ(pcm.size(), 88200u * 4);
    const struct {
        std::vector<std::string> args;
        uint64_t first, end;
    } parts[] = {
        {{"--skip=1000"}, 1000, 88200},
        {{"--until=0:01.5"}, 0, 66150},
        {{"--skip=0:00.25", "--until=+0:00.5"}, 11025, 33075},
        {{"--skip=1.0", "--until=-0:00.5"}, 44100, 66150},
        {{"--until=-22050"}, 0, 66150},
        {{"--skip", "88199"}, 88199, 88200},
        {{"--skip=12345", "--until=12346"}, 12345, 12346},
        {{"--skip=0", "--until=88200"}, 0, 88200}, // the whole stream: its MD5 is checked
    };
    const char *formats[] = {"wav", "rf64", "flac", "aiff", "caf", "w64", "raw"};
    for (const auto &part : parts) {
        const Bytes slice(pcm.begin() + static_cast<ptrdiff_t>(4 * part.first),
                          pcm.begin() + static_cast<ptrdiff_t>(4 * part.end));
        const bool whole = part.first == 0 && part.end == 88200;
        for (const char *format : formats) {
            SCOPED_TRACE(part.args[0] + " as " + format);
            const fs::path output = work / (std::string("part.") + format);
            std::vector<std::string> args = part.args;
            args.insert(args.end(), {"-f", "-o", output, stream});
            const ProgramRun decoded = decode(args);
            ASSERT_EQ(decoded.status, 0) << describe(decoded);
            const std::string from =
                whole ? "" : " (from frame " + std::to_string(part.first) + " of the stream)";
            EXPECT_TRUE(has(decoded.out,
                            " -> " + output.string() + ": " + std::to_string(part.end - part.first) +
                                (part.end - part.first == 1 ? " frame" : " frames") + from + ", 44100 Hz"))
                << decoded.out;
            EXPECT_TRUE(has(decoded.out,
                            whole ? "MD5 matches the original" : "MD5 not checked (a part of the stream)"))
                << decoded.out;
            if (std::string(format) == "raw") {
                EXPECT_TRUE(read_bytes(output) == slice) << "cmp of the raw part and the slice";
                continue;
            }
            if (std::string(format) == "flac")
                expect_flac_passes(output);
            const AudioFile audio = read_audio(output, 2, false);
            ASSERT_TRUE(audio.opened);
            EXPECT_EQ(audio.frames, static_cast<int64_t>(part.end - part.first));
            EXPECT_TRUE(audio.pcm == slice);
        }
    }
    // Into a pipe the header ahead counts the part.
    for (const char *format : {"wav", "aiff", "flac"}) {
        SCOPED_TRACE(std::string(format) + " to standard output");
        const fs::path output = work / (std::string("piped.") + format);
        const ProgramRun decoded = run_program({"sh", "-c",
                                                std::string(TALVERN_DECODE) + " -q --format " + format +
                                                    " --skip=0:00.5 --until=0:01 -c '" + stream.string() +
                                                    "' | cat > '" + output.string() + "'"});
        ASSERT_EQ(decoded.status, 0) << describe(decoded);
        const AudioFile audio = read_audio(output, 2, false);
        EXPECT_EQ(audio.frames, 22050);
        EXPECT_TRUE(audio.pcm == Bytes(pcm.begin() + 4 * 22050, pcm.begin() + 4 * 44100));
    }
}

TEST_F(Flac, PartsFlacRefusesAreRefusedBeforeAnythingIsWritten)
{
    fs::path stream, endless;
    ASSERT_TRUE(written_stream("short", 1, 2, 2, {}, stream));
    ASSERT_TRUE(written_stream("endless", 1, 2, 2, {"--unknown-total"}, endless));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--skip=44100", stream},
         1,
         stream.string() + ": --skip lies at or beyond the stream's end (44100 frames)"},
        {{"--skip=1:00", stream},
         1,
         stream.string() + ": --skip lies at or beyond the stream's end (44100 frames)"},
        {{"--until=44101", stream},
         1,
         stream.string() + ": --until lies beyond the stream's end (44100 frames)"},
        {{"--skip=100", "--until=100", stream}, 1, stream.string() + ": --until lies at or before --skip"},
        {{"--until=-0:02", stream}, 1, stream.string() + ": --until lies before the stream's start"},
        {{"--until=-10", endless},
         1,
         endless.string() + ": --until counts back from the stream's end, and its length is unknown"},
        {{"--skip=ten", stream},
         2,
         "--skip takes a sample count or mm:ss.ss, not ten (--help lists the options)"},
        {{"--skip=-10", stream},
         2,
         "--skip takes a sample count or mm:ss.ss, not -10 (--help lists the options)"},
        {{"--until=1:xx", stream},
         2,
         "--until takes a sample count or [+|-]mm:ss.ss, not 1:xx (--help lists the options)"},
        {{"-t", "--skip=10", stream},
         2,
         "--skip and --until choose the part of a stream to decode: --info and --verify take the whole "
         "(--help lists the options)"},
        {{"--info", "--until=10", stream},
         2,
         "--skip and --until choose the part of a stream to decode: --info and --verify take the whole "
         "(--help lists the options)"},
    };
    const auto before = std::distance(fs::directory_iterator(work), fs::directory_iterator());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ProgramRun refused = decode(c.args);
        EXPECT_EQ(refused.status, c.status) << describe(refused);
        EXPECT_EQ(refused.err, "talvern-decode: " + c.err + "\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), before);
    }
    // Of a stream of unknown length, a part counted from its start is cut as asked.
    const Bytes pcm = delivered_bytes(endless);
    const ProgramRun part =
        decode({"-q", "--raw", "--skip=100", "--until=+200", "-o", work / "part.raw", endless});
    ASSERT_EQ(part.status, 0) << describe(part);
    EXPECT_TRUE(read_bytes(work / "part.raw") == Bytes(pcm.begin() + 400, pcm.begin() + 1200));
    // A part after the end of a stream of unknown length is nothing, and says so.
    const ProgramRun after = decode({"--raw", "--skip=0:02", "-o", work / "after.raw", endless});
    EXPECT_EQ(after.status, 1) << describe(after);
    EXPECT_TRUE(has(after.err,
                    "not the whole original: 0 frames (from frame 88200 of the stream), 44100 Hz, 2 "
                    "channels, 16 bits; no checksum errors; the stream ended before the part asked "
                    "for began; MD5 not checked (a part of the stream)"))
        << after.err;
    // A part reaching past the end of a stream of unknown length is cut short, and says so.
    const ProgramRun beyond =
        decode({"--raw", "--skip=44000", "--until=44200", "-o", work / "beyond.raw", endless});
    EXPECT_EQ(beyond.status, 1) << describe(beyond);
    EXPECT_TRUE(has(beyond.err,
                    "not the whole original: 100 frames (from frame 44000 of the stream), 44100 Hz, 2 "
                    "channels, 16 bits; no checksum errors; truncated: 0.002 of 0.004 s (100 of 200 "
                    "frames); MD5 not checked (a part of the stream)"))
        << beyond.err;
}

TEST_F(Flac, ChecksumErrorsCountOnlyInThePartAskedFor)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("damaged", 3, 2, 2, {"--block", "22050"}, stream));
    // A byte in the middle of the first block's bit stream: its block fails its checksum.
    Bytes bytes = read_bytes(stream);
    const std::string magic = "wvpk";
    const auto second = std::search(bytes.begin() + 4, bytes.end(), magic.begin(), magic.end());
    ASSERT_NE(second, bytes.end());
    bytes[static_cast<size_t>(second - bytes.begin()) / 2 + 16] ^= 0x5A;
    put_file(stream, bytes.data(), bytes.size());
    const struct {
        std::vector<std::string> args;
        int status;
        const char *report;
    } cases[] = {
        {{}, 1, "1 checksum error (the damaged blocks are muted)"},
        {{"--until=22050"}, 1, "1 checksum error (the damaged blocks are muted)"},
        {{"--skip=22050"}, 0, "no checksum errors"},
        {{"--skip=44100", "--until=+1000"}, 0, "no checksum errors"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "whole" : c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "--raw", "-o", work / "out.raw", stream});
        const ProgramRun decoded = decode(args);
        EXPECT_EQ(decoded.status, c.status) << describe(decoded);
        EXPECT_TRUE(has(decoded.out + decoded.err, c.report)) << describe(decoded);
    }
}

TEST_F(Flac, WavOfUnknownLengthStreamsIntoAPipeWithoutStaging)
{
    fs::path stream;
    ASSERT_TRUE(written_stream("endless", 1, 3, 2, {"--unknown-total"}, stream));
    const Bytes pcm = delivered_bytes(stream);
    // A staging folder that does not exist: a staged output would fail there.
    const std::string decoder = std::string("TMPDIR=") + (work / "none").string() + " " + TALVERN_DECODE;
    const fs::path output = work / "piped.wav";
    const ProgramRun decoded = run_program(
        {"sh", "-c", decoder + " -q -c '" + stream.string() + "' | cat > '" + output.string() + "'"});
    ASSERT_EQ(decoded.status, 0) << describe(decoded);
    const Bytes wav = read_bytes(output);
    ASSERT_GE(wav.size(), pcm.size() + 44);
    const size_t header = wav.size() - pcm.size();
    EXPECT_TRUE(Bytes(wav.begin() + 4, wav.begin() + 8) == Bytes(4, 0xFF))
        << "the RIFF size as a placeholder";
    EXPECT_TRUE(Bytes(wav.begin() + static_cast<ptrdiff_t>(header) - 8,
                      wav.begin() + static_cast<ptrdiff_t>(header)) ==
                Bytes({'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(Bytes(wav.begin() + static_cast<ptrdiff_t>(header), wav.end()) == pcm);
    const AudioFile audio = read_audio(output, 3, false);
    EXPECT_TRUE(audio.pcm == pcm) << "libsndfile reads the audio to the file's end";

    // An RF64 float file's header holds the peaks: it is still staged.
    fs::path floats;
    const Bytes silence(4 * 2 * 100, 0);
    put_file(work / "floats.raw", silence.data(), silence.size());
    floats = work / "floats.wv";
    ASSERT_EQ(
        run_program({TALVERN_WVWRITE, "--float", "--unknown-total", work / "floats.raw", floats}).status, 0);
    const ProgramRun staged =
        run_program({"sh", "-c", decoder + " --format rf64 -c '" + floats.string() + "' > /dev/null"});
    EXPECT_EQ(staged.status, 1) << describe(staged);
    EXPECT_TRUE(has(staged.err, (work / "none").string())) << staged.err;
}
