// What a stream stores besides its audio, through the plug-in as a host reads it: its own sample
// rate where the header's table has none, and the MD5 of its original PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest.h"
#include "stream_bytes.h"
#include "streams.h"
#include "test_support.h"
#include "wavpack_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one pass through a stream gave. When the codec refuses the stream, bound stays false and
// the other fields keep their defaults; crc_errors of -1 then means the count was not asked for.
struct Read {
    bool bound = false;
    int rate = 0, duration_ms = 0;
    Bytes pcm;
    int crc_errors = -1;
    uint32_t rate_at_end = 0;
    std::optional<wvw::Md5Digest> md5_at_open, md5_at_end;
};

// Turns the query's zero return into nullopt, so that a stream without a digest can't be mistaken
// for one whose digest is all zeros.
std::optional<wvw::Md5Digest> stored_md5(WavpackContext *context)
{
    wvw::Md5Digest md5{};
    if (!loaded_plugin().GetMD5Sum(context, md5.data()))
        return std::nullopt;
    return md5;
}

// Binds a codec to the bytes and reads them to their end.
Read read_through_plugin(const Bytes &bytes)
{
    WavpackPlugin &plugin = loaded_plugin();
    // The error count, the rate and the MD5 are asked of the plug-in's context, not of the codec.
    // They are read while the codec is still bound, before DestroyCodec.
    WavpackContext *context = plugin.context;
    Read out;
    // Declared in this scope so that it outlives the codec's use of it: the codec is destroyed
    // before input goes away.
    TalvernMemoryStream input(bytes);
    TalvernAudioCodec *codec = plugin.CreateCodec();
    if (codec->SetInputStream(&input)) {
        out.bound = true;
        out.rate = codec->GetSampleRate();
        out.duration_ms = codec->GetDurationInMilliseconds();
        // The digest is taken here and again after the last byte, because a stream may carry it in
        // a block that has not been reached at this point.
        out.md5_at_open = stored_md5(context);
        out.pcm = read_all_bytes(codec, 4096);
        out.crc_errors = plugin.GetNumErrors(context);
        out.rate_at_end = plugin.GetSampleRate(context);
        out.md5_at_end = stored_md5(context);
    }
    plugin.DestroyCodec(codec);
    return out;
}

// A sawtooth with a little noise, every channel different.
std::vector<int32_t> tone(uint32_t frames, int channels, int bits)
{
    // A quarter of the full range, which leaves room for the noise. With 8 bits it is 63, so
    // values lie between -63 and 77; with 16 bits it is 16383.
    const int32_t amplitude = (1 << (bits - 2)) - 1;
    uint32_t seed = 99;
    std::vector<int32_t> pcm;
    for (uint32_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch) {
            // The unsigned product wraps by definition, so the sequence from seed 99 is the same
            // on each run. The top four bits become the noise, 0 to 15.
            seed = seed * 1664525u + 1013904223u;
            // Runs from -100 to 99. The step is 7 for channel 0 and 8 for channel 1, so channels
            // differ even before the noise.
            const int32_t saw = static_cast<int32_t>((f * static_cast<uint32_t>(7 + ch)) % 200) - 100;
            // The product needs 64 bits: for 32-bit samples the amplitude is 1073741823, and 100
            // times that overflows int32_t.
            pcm.push_back(static_cast<int32_t>(int64_t{saw} * amplitude / 100) +
                          static_cast<int32_t>(seed >> 28));
        }
    return pcm;
}

} // namespace

// Each rate outside the table comes back with its duration, and reading the stream to its end
// changes neither.
TEST(StoredValues, RatesOutsideTheTableThroughTheCodec)
{
    const uint32_t frames = 30000;
    const std::vector<int32_t> pcm = tone(frames, 2, 16);
    for (uint32_t rate : {40000u, 176400u, 352800u, 384000u}) {
        for (bool empty_blocks : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (empty_blocks ? " Hz, empty blocks, no total" : " Hz"));
            wvw::StreamPlan plan;
            plan.sample_rate = rate;
            // A tenth of a second per block: 4000 frames at 40000 Hz, so the 30000 frames need
            // several blocks, while at 384000 Hz a block could take 38400, more than there are.
            plan.block_frames = {rate / 10};
            plan.leading_empty_block = plan.trailing_empty_block = plan.unknown_total = empty_blocks;
            const wvw::WrittenStream written = wvw::write_stream(pcm, plan);
            ASSERT_EQ(written.error, "");
            const Read read = read_through_plugin(written.bytes);
            ASSERT_TRUE(read.bound);
            EXPECT_EQ(read.rate, static_cast<int>(rate));
            // With no total stored, the duration expected is that of 0xFFFFFFFF frames. At 40000
            // Hz this is 107374182 ms, which still fits an int; the known total gives 750 ms.
            // Holding total in 64 bits keeps the multiplication by 1000 from wrapping.
            const uint64_t total = empty_blocks ? 0xFFFFFFFFu : frames;
            EXPECT_EQ(read.duration_ms, static_cast<int>(total * 1000 / rate));
            EXPECT_EQ(read.rate_at_end, rate);
            EXPECT_EQ(read.crc_errors, 0);
            EXPECT_TRUE(read.pcm == wvw::host_pcm(pcm, 2));
        }
    }
}

// The MD5 of the input PCM in every sample form the writer has, in either place. Where the
// stream delivers its input exactly, the digest is that of the delivered bytes; a hybrid stream
// or the channels a multichannel stream does not deliver still count in the input's digest.
TEST(StoredValues, Md5OfTheInputInEverySampleForm)
{
    // One sample form. The sizes in groups add up to the channel count, bytes is the size of a
    // delivered sample, and lossless is what the writer must report as exact. A null change keeps
    // the plan as it is.
    struct Row {
        const char *name;
        std::vector<int> groups;
        int bytes;
        int bits; // of the input values
        bool lossless;
        void (*change)(wvw::StreamPlan &);
    };
    const Row rows[] = {
        {"mono 8-bit", {1}, 1, 8, true, nullptr},
        {"stereo 8-bit", {2}, 1, 8, true, nullptr},
        {"stereo 16-bit joint", {2}, 2, 16, true, [](wvw::StreamPlan &p) { p.joint_stereo = true; }},
        {"mono 24-bit", {1}, 3, 24, true, nullptr},
        {"stereo 32-bit", {2}, 4, 32, true, nullptr},
        {"stereo 16-bit with SHIFT 3, low bits lost",
         {2},
         2,
         16,
         false,
         [](wvw::StreamPlan &p) { p.shift = 3; }},
        {"stereo int32",
         {2},
         4,
         24,
         true,
         [](wvw::StreamPlan &p) {
             p.int32 = {true, 0, 2, 0, 0};
         }},
        {"mono float", {1}, 4, 16, true, [](wvw::StreamPlan &p) { p.float_data.enabled = true; }},
        {"stereo 16-bit hybrid",
         {2},
         2,
         16,
         false,
         [](wvw::StreamPlan &p) {
             p.hybrid.enabled = true;
             p.hybrid.bitrate = 1024;
         }},
        {"multichannel 2+1+2", {2, 1, 2}, 2, 16, true, nullptr},
    };
    for (const Row &row : rows) {
        int channels = 0;
        for (int c : row.groups)
            channels += c;
        std::vector<int32_t> pcm = tone(3000, channels, row.bits);
        wvw::StreamPlan plan;
        plan.channel_groups = row.groups;
        plan.bytes_per_sample = row.bytes;
        // 3000 frames make three blocks, so neither place for the MD5 is in the first block and
        // the digest can't be known at open.
        plan.block_frames = {1000};
        if (row.change)
            row.change(plan);
        // Leaves the two low bits of each value zero, to go with the 2 in the row's int32
        // settings. The shift is done unsigned because values are negative half the time, and the
        // 24-bit tone still fits 32 bits after it.
        if (plan.int32.enabled)
            for (int32_t &v : pcm)
                v = static_cast<int32_t>(static_cast<uint32_t>(v) << 2);
        // The writer takes float samples as their bit patterns in int32_t. Dividing by 32768 keeps
        // the 16-bit tone within about half of full scale: 16383 becomes just under 0.5.
        if (plan.float_data.enabled)
            for (int32_t &v : pcm)
                v = std::bit_cast<int32_t>(static_cast<float>(v) / 32768.0f);
        for (wvw::Md5Place place : {wvw::Md5Place::last_audio_block, wvw::Md5Place::final_block}) {
            SCOPED_TRACE(std::string(row.name) + (place == wvw::Md5Place::final_block
                                                      ? ", in a final block"
                                                      : ", in the last block"));
            plan.md5 = place;
            const wvw::WrittenStream written = wvw::write_stream(pcm, plan);
            ASSERT_EQ(written.error, "");
            EXPECT_EQ(written.exact, row.lossless);
            const Read read = read_through_plugin(written.bytes);
            ASSERT_TRUE(read.bound);
            EXPECT_EQ(read.md5_at_open, std::nullopt) << "the MD5 comes after the first block";
            ASSERT_TRUE(read.md5_at_end.has_value());
            EXPECT_EQ(read.md5_at_end, wvw::md5_digest(wvw::host_pcm(pcm, row.bytes)));
            EXPECT_EQ(read.md5_at_end, written.md5);
            // The comparison is held to both answers. The hybrid row must deliver bytes with
            // another digest, and so must 2+1+2, which is lossless but has three groups.
            const bool delivers_input = row.lossless && row.groups.size() == 1;
            EXPECT_EQ(read.md5_at_end == wvw::md5_digest(read.pcm), delivers_input);
        }
    }
}

TEST(StoredValues, StreamWithoutMd5AnswersNone)
{
    wvw::StreamPlan plan;
    plan.block_frames = {500};
    plan.leading_empty_block = plan.trailing_empty_block = true;
    const Read read = read_through_plugin(wvw::write_stream(tone(2000, 2, 16), plan).bytes);
    ASSERT_TRUE(read.bound);
    // Four bytes a frame, two channels of two bytes, so the empty blocks at either end add nothing
    // to the 8000 bytes.
    EXPECT_EQ(read.pcm.size(), 2000u * 4);
    EXPECT_EQ(read.md5_at_end, std::nullopt);
}

namespace {

std::string hex(const wvw::Md5Digest &digest)
{
    std::string out;
    for (uint8_t byte : digest) {
        // The high half comes first, so 0xA5 is written as a5.
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 15];
    }
    return out;
}

// The payload of the last ID_MD5_CHECKSUM sub-block in the file, found by following the blocks
// along their ckSize from the first header.
std::optional<wvw::Md5Digest> md5_in_file(const Bytes &file)
{
    std::optional<wvw::Md5Digest> found;
    for (const stream_bytes::BlockSpan &block : stream_bytes::blocks(file)) {
        const size_t end = std::min(file.size(), block.end());
        for (const stream_bytes::SubBlock &sub : stream_bytes::sub_blocks(file.data(), file.size(), block)) {
            if (sub.function() == ID_MD5_CHECKSUM && sub.size == MD5_SIZE &&
                sub.payload() + MD5_SIZE <= end) {
                found.emplace();
                std::copy(file.begin() + static_cast<ptrdiff_t>(sub.payload()),
                          file.begin() + static_cast<ptrdiff_t>(sub.payload() + MD5_SIZE), found->begin());
            }
        }
    }
    return found;
}

} // namespace

// Real files: the query answers the MD5 stored in the file, and the PCM delivered has that
// digest; a file that stores none answers none.
TEST(StoredValues, Md5OfRealFiles)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    int with_md5 = 0;
    bool musictag_listed = false;
    for (const ManifestRow &row : read_manifest(corpus_dir())) {
        if (!row.opens)
            continue;
        SCOPED_TRACE(row.file);
        Bytes file;
        ASSERT_TRUE(read_whole_file(row.path.c_str(), file));
        // Found by walking the file's own bytes, so the plug-in's answer is checked against
        // something that does not come from the plug-in.
        const std::optional<wvw::Md5Digest> stored = md5_in_file(file);
        const Read read = read_through_plugin(file);
        ASSERT_TRUE(read.bound);
        EXPECT_EQ(read.md5_at_end, stored);
        if (row.file == "musictag_440Hz.wv") {
            musictag_listed = true;
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(hex(*stored), row.pcm_md5) << "the digest in the manifest";
        }
        if (!stored)
            continue;
        ++with_md5;
        EXPECT_EQ(wvw::md5_digest(read.pcm), stored);
    }
    // An exact count, so a second file that stores an MD5 fails here until the expectation is
    // changed. If the manifest does not list the file, no stored digest is expected.
    EXPECT_EQ(with_md5, musictag_listed ? 1 : 0) << "musictag_440Hz.wv stores the MD5 of its PCM";
}
