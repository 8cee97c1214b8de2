// The audio sinks on their own: every format and sample kind, to a file rewritten in place and to a
// forward-only output, read back with libsndfile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_read.h"
#include "flac_sink.h"
#include "sinks.h"
#include "streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Samples of every value pattern the bytes can hold, in ReadBytes' layout.
Bytes pattern_pcm(const PcmFormat &pcm, uint32_t frames)
{
    Bytes bytes(static_cast<size_t>(frames) * static_cast<size_t>(pcm.frame_bytes()));
    // The shifts and exclusive-ors below would keep a state of zero at zero forever, so the start
    // must not be zero. The fixed start gives the same bytes on each run.
    uint32_t state = 2463534242u;
    for (size_t i = 0; i < bytes.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<uint8_t>(state);
    }
    // The fourth byte of a little-endian float holds the sign and the upper exponent bits. It
    // becomes 3C or 3D, or BC or BD when negative: FF, for example, turns into BD. Magnitudes then
    // lie from 1/128 to just under 1/8, so there are no infinities, NaNs or denormals to upset an
    // exact comparison.
    if (pcm.is_float) // floats of ordinary size, sign and exponent kept within the audio range
        for (size_t i = 3; i < bytes.size(); i += 4)
            bytes[i] = static_cast<uint8_t>((bytes[i] & 0x80) | 0x3C | (bytes[i] & 0x01));
    return bytes;
}

struct Written {
    bool created = false;
    bool finished = false;
    std::string error;
};

// Writes pcm through a sink into path, in pieces of odd sizes so frames are split across writes.
Written write_through(const fs::path &path, bool seekable, OutputFormat format, const PcmFormat &pcm,
                      uint64_t expected_frames, const std::vector<TagText> &tags, const Bytes &bytes)
{
    Written result;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // FLAC goes through libFLAC, with the same tags as Vorbis comments.
    FlacSettings flac;
    for (const TagText &tag : tags)
        if (tag.field == TagField::title)
            flac.comments.push_back({"TITLE", tag.text});
    std::unique_ptr<Sink> sink =
        format == OutputFormat::flac
            ? make_flac_sink(fd, seekable, pcm, expected_frames, flac, result.error)
            : make_audio_sink(fd, seekable, format, pcm, expected_frames, tags, result.error);
    result.created = sink != nullptr;
    if (sink) {
        bool written = true;
        for (size_t at = 0; at < bytes.size() && written;) {
            const size_t piece = std::min<size_t>(bytes.size() - at, 1001);
            written = sink->write(bytes.data() + at, piece);
            at += piece;
        }
        result.finished = written && sink->finish();
        result.error = sink->error();
    }
    close(fd);
    return result;
}

// The samples of a FLAC file as Debian's flac decodes them, in ReadBytes' layout (for 16 to 32 bits).
Bytes flac_decoded(const fs::path &path, const fs::path &raw)
{
    const std::string command = "flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" +
                                raw.string() + "' '" + path.string() + "'";
    Bytes pcm;
    if (std::system(command.c_str()) == 0)
        read_whole_file(raw.c_str(), pcm);
    return pcm;
}

class Sinks : public ::testing::Test {
  protected:
    void SetUp() override
    {
        folder = new_temporary_folder("sinks");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

const std::vector<TagText> some_tags = {{TagField::title, "Title"},    {TagField::artist, "Artist"},
                                        {TagField::album, "Album"},    {TagField::date, "2019"},
                                        {TagField::track, "1/1"},      {TagField::genre, "Genre"},
                                        {TagField::comment, "Comment"}};

} // namespace

TEST_F(Sinks, EveryFormatHoldsTheSamplesExactlyInPlaceAndForwardOnly)
{
    const struct {
        int bytes;
        bool is_float;
        int channels;
    } kinds[] = {{1, false, 1}, {2, false, 2}, {3, false, 2}, {4, false, 1}, {4, true, 2}};
    const OutputFormat formats[] = {OutputFormat::wav,  OutputFormat::rf64, OutputFormat::flac,
                                    OutputFormat::aiff, OutputFormat::caf,  OutputFormat::w64};
    // An odd count of frames leaves the 8-bit mono data of odd length, padded in RIFF files.
    constexpr uint32_t frames = 3001;
    for (const auto &kind : kinds) {
        const PcmFormat pcm{44100, kind.channels, kind.bytes, kind.is_float};
        const Bytes bytes = pattern_pcm(pcm, frames);
        for (OutputFormat format : formats) {
            SCOPED_TRACE(std::string(format_title(format)) + ", " + std::to_string(8 * kind.bytes) + " bits" +
                         (kind.is_float ? " float" : ""));
            // FLAC lacks float samples; libsndfile would count AIFF's pad byte behind the odd 8-bit
            // mono frames as one more.
            const bool refused = (format == OutputFormat::flac && kind.is_float) ||
                                 (format == OutputFormat::aiff && kind.bytes == 1);
            EXPECT_EQ(format_refusal(format, pcm, frames).empty(), !refused)
                << format_refusal(format, pcm, frames);
            // An RF64 float file's header holds the audio's peaks.
            const bool forward_refused = refused || (format == OutputFormat::rf64 && kind.is_float);
            EXPECT_EQ(writes_forward(format, pcm, frames), !(format == OutputFormat::rf64 && kind.is_float));
            const fs::path in_place = folder / "in_place";
            const fs::path forward = folder / "forward";
            const Written a = write_through(in_place, true, format, pcm, frames, some_tags, bytes);
            const Written b = write_through(forward, false, format, pcm, frames, some_tags, bytes);
            ASSERT_EQ(a.created, !refused) << a.error;
            ASSERT_EQ(b.created, !forward_refused) << b.error;
            if (refused)
                continue;
            EXPECT_TRUE(a.finished) << a.error;
            EXPECT_EQ(b.finished, !forward_refused) << b.error;
            std::vector<fs::path> outputs{in_place};
            if (!forward_refused)
                outputs.push_back(forward);
            for (const fs::path &path : outputs) {
                if (format == OutputFormat::flac && kind.bytes == 4) {
                    // libsndfile reads no 32-bit FLAC; Debian's flac does, and checks its MD5.
                    EXPECT_TRUE(flac_decoded(path, folder / "back.raw") == bytes) << path;
                    continue;
                }
                const AudioFile audio = read_audio(path, kind.bytes, kind.is_float);
                ASSERT_TRUE(audio.opened) << path << ": " << sf_strerror(nullptr);
                EXPECT_EQ(audio.frames, frames) << path;
                EXPECT_TRUE(audio.pcm == bytes) << path;
                if (holds_tags(format)) {
                    EXPECT_EQ(audio.tags.count("title") ? audio.tags.at("title") : "", "Title") << path;
                }
            }
            // Only FLAC's statistics, MD5 and seek table, filled in at the end, are missing from the
            // forward output.
            Bytes in_place_bytes, forward_bytes;
            read_whole_file(in_place.c_str(), in_place_bytes);
            read_whole_file(forward.c_str(), forward_bytes);
            if (format != OutputFormat::flac && !forward_refused) {
                EXPECT_TRUE(in_place_bytes == forward_bytes);
            }
        }
    }
}

TEST_F(Sinks, ForwardOutputOfAnotherLengthThanItsHeaderFails)
{
    const PcmFormat pcm{48000, 2, 2, false};
    const Bytes bytes = pattern_pcm(pcm, 1000);
    const struct {
        uint64_t expected;
        bool finished;
        const char *error;
    } cases[] = {
        {1000, true, ""},
        {1200, false, "the stream gave 1000 frames, not the 1200 in the header sent ahead"},
        {999, false, "the stream gave 1000 frames, not the 999 in the header sent ahead"},
        // An unknown length goes ahead as placeholders.
        {UNKNOWN_FRAMES, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        const Written written =
            write_through(folder / "out.wav", false, OutputFormat::wav, pcm, c.expected, {}, bytes);
        EXPECT_EQ(written.finished, c.finished);
        EXPECT_EQ(written.error, c.error);
    }
    // The placeholders are the largest sizes, and the audio follows the header whole.
    Bytes placeholders;
    read_whole_file((folder / "out.wav").c_str(), placeholders);
    ASSERT_GE(placeholders.size(), bytes.size() + 44);
    EXPECT_TRUE(Bytes(placeholders.begin() + 4, placeholders.begin() + 8) == Bytes(4, 0xFF));
    EXPECT_TRUE(Bytes(placeholders.end() - static_cast<ptrdiff_t>(bytes.size()) - 8,
                      placeholders.end() - static_cast<ptrdiff_t>(bytes.size())) ==
                Bytes({'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(Bytes(placeholders.end() - static_cast<ptrdiff_t>(bytes.size()), placeholders.end()) ==
                bytes);
    // Other formats of unknown length still need the length first.
    const Written caf =
        write_through(folder / "out.caf", false, OutputFormat::caf, pcm, UNKNOWN_FRAMES, {}, bytes);
    EXPECT_FALSE(caf.created);
    EXPECT_EQ(caf.error, "the stream's length is unknown, and the header that counts it goes first");
    // FLAC needs no length ahead.
    const Written flac =
        write_through(folder / "out.flac", false, OutputFormat::flac, pcm, UNKNOWN_FRAMES, {}, bytes);
    EXPECT_TRUE(flac.finished) << flac.error;
    EXPECT_TRUE(read_audio(folder / "out.flac", 2, false).pcm == bytes);
}

TEST_F(Sinks, RefusalsSayWhy)
{
    const struct {
        OutputFormat format;
        PcmFormat pcm;
        uint64_t frames;
        const char *refusal;
    } cases[] = {
        {OutputFormat::flac,
         {44100, 2, 4, true},
         10,
         "FLAC holds integer samples, the stream has 32-bit float samples (WAV, CAF or W64 hold them)"},
        {OutputFormat::flac, {44100, 1, 4, false}, 10, ""},
        {OutputFormat::flac,
         {2000000, 2, 2, false},
         10,
         "FLAC holds sample rates of 1 to 1048575 Hz, the stream has 2000000 Hz"},
        {OutputFormat::aiff,
         {44100, 2, 2, false},
         1u << 30,
         "AIFF holds less than 4 GiB of audio (W64, CAF or RF64 hold more)"},
        {OutputFormat::wav,
         {0, 2, 2, false},
         10,
         "no WAV form for 2 channels of 16-bit integer samples at 0 Hz"},
        {OutputFormat::caf, {44100, 2, 2, false}, UNKNOWN_FRAMES, ""},
        {OutputFormat::raw, {44100, 2, 4, true}, 10, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format_refusal(c.format, c.pcm, c.frames), c.refusal);
}

TEST_F(Sinks, FlacLeavesOutAPictureLargerThanABlockHolds)
{
    const PcmFormat pcm{44100, 2, 2, false};
    const Bytes bytes = pattern_pcm(pcm, 1000);
    FlacSettings settings;
    Picture small;
    small.type = 3;
    small.mime_type = "image/png";
    small.data = "small picture bytes";
    Picture large = small;
    large.type = 4;
    large.data.assign(1u << 24, 'x');
    settings.pictures = {large, small};
    const fs::path path = folder / "pictures.flac";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::string error;
    std::unique_ptr<Sink> sink = make_flac_sink(fd, true, pcm, 1000, settings, error);
    ASSERT_TRUE(sink) << error;
    EXPECT_TRUE(sink->write(bytes.data(), bytes.size()) && sink->finish()) << sink->error();
    close(fd);
    EXPECT_TRUE(read_audio(path, 2, false).pcm == bytes);
    Bytes file;
    read_whole_file(path.c_str(), file);
    EXPECT_LT(file.size(), 1u << 20);
    EXPECT_NE(std::search(file.begin(), file.end(), small.data.begin(), small.data.end()), file.end());
}
