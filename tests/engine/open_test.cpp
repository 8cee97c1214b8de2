// Opening a stream: the search for the first block with audio, the format derived from its
// header, the failures and their messages, and the queries.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_bytes.h"
#include "streams.h"
#include "wavpack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using stream_bytes::append_le16;
using stream_bytes::append_le32;

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes sub_block(uint8_t id, const Bytes &payload)
{
    Bytes out = {static_cast<uint8_t>(id | (payload.size() & 1 ? ID_ODD_SIZE : 0)),
                 static_cast<uint8_t>((payload.size() + 1) / 2)};
    out = out + payload;
    if (payload.size() & 1)
        out.push_back(0);
    return out;
}

constexpr uint32_t SRATE_44100 = 9u << SRATE_LSB;
constexpr uint32_t STEREO_16 = 1 | INITIAL_BLOCK | FINAL_BLOCK | SRATE_44100;

struct Block {
    uint32_t flags = STEREO_16;
    uint32_t block_samples = 4096;
    uint32_t total_samples = 441000;
    uint16_t version = 0x407;
    Bytes body = sub_block(ID_WV_BITSTREAM, {0, 0});
};

Bytes block(const Block &b)
{
    Bytes out = {'w', 'v', 'p', 'k'};
    append_le32(out, static_cast<uint32_t>(24 + b.body.size()));
    append_le16(out, b.version);
    out.push_back(0);
    out.push_back(0);
    append_le32(out, b.total_samples);
    append_le32(out, 0);
    append_le32(out, b.block_samples);
    append_le32(out, b.flags);
    append_le32(out, 0);
    return out + b.body;
}

struct Opened {
    TalvernMemoryStream input;
    char error[80];
    WavpackContext *wpc;

    explicit Opened(const Bytes &bytes) : input(bytes)
    {
        std::memset(error, '#', sizeof error);
        wpc = WavpackOpenFileInput(&input, error);
    }
};

} // namespace

struct FormatCase {
    const char *name;
    Block first;
    uint32_t sample_rate;
    int channels;
    int bytes;
    int bits;
    int reduced;
    int reduced_query;
};

TEST(Open, FormatFromTheFirstAudioHeader)
{
    const Bytes channels_6 = sub_block(ID_CHANNEL_INFO, {6, 0x3F}) + sub_block(ID_WV_BITSTREAM, {0, 0});
    const FormatCase cases[] = {
        {"stereo 16-bit", {}, 44100, 2, 2, 16, 0, 2},
        {"mono 16-bit", {.flags = STEREO_16 | MONO_FLAG}, 44100, 1, 2, 16, 0, 1},
        {"SRATE 15", {.flags = 1 | FINAL_BLOCK | 15u << SRATE_LSB}, 44100, 2, 2, 16, 0, 2},
        {"SRATE 14", {.flags = 1 | FINAL_BLOCK | 14u << SRATE_LSB}, 192000, 2, 2, 16, 0, 2},
        {"SRATE 0", {.flags = 1 | FINAL_BLOCK}, 6000, 2, 2, 16, 0, 2},
        {"SHIFT 8 in 3 bytes",
         {.flags = 2 | FINAL_BLOCK | 8u << SHIFT_LSB | SRATE_44100},
         44100,
         2,
         3,
         16,
         0,
         2},
        {"8-bit", {.flags = 0 | FINAL_BLOCK | SRATE_44100}, 44100, 2, 1, 8, 0, 2},
        {"32-bit", {.flags = 3 | FINAL_BLOCK | SRATE_44100}, 44100, 2, 4, 32, 0, 2},
        {"stereo pair of 6 channels",
         {.flags = 1 | INITIAL_BLOCK | SRATE_44100, .body = channels_6},
         44100,
         6,
         2,
         16,
         2,
         2},
        {"mono first of 6 channels",
         {.flags = 1 | MONO_FLAG | INITIAL_BLOCK | SRATE_44100, .body = channels_6},
         44100,
         6,
         2,
         16,
         1,
         1},
        {"channel count 0 is filled in",
         {.flags = STEREO_16 | MONO_FLAG,
          .body = sub_block(ID_CHANNEL_INFO, {0}) + sub_block(ID_WV_BITSTREAM, {0, 0})},
         44100,
         1,
         2,
         16,
         0,
         1},
    };
    for (const FormatCase &c : cases) {
        Opened o(block(c.first));
        ASSERT_NE(o.wpc, nullptr) << c.name << ": " << o.error;
        EXPECT_EQ(o.error[0], '#') << c.name << ": the buffer is written only on failure";
        EXPECT_EQ(WavpackGetSampleRate(o.wpc), c.sample_rate) << c.name;
        EXPECT_EQ(WavpackGetNumChannels(o.wpc), c.channels) << c.name;
        EXPECT_EQ(WavpackGetBytesPerSample(o.wpc), c.bytes) << c.name;
        EXPECT_EQ(WavpackGetBitsPerSample(o.wpc), c.bits) << c.name;
        EXPECT_EQ(o.wpc->reduced_channels, c.reduced) << c.name;
        EXPECT_EQ(WavpackGetReducedChannels(o.wpc), c.reduced_query) << c.name;
        EXPECT_EQ(o.wpc->frame_width, c.reduced_query) << c.name;
        EXPECT_EQ(o.wpc->config.flags, c.first.flags & 0xFF) << c.name;
        EXPECT_EQ(WavpackGetNumSamples(o.wpc), 441000u) << c.name;
        EXPECT_EQ(WavpackGetSampleIndex(o.wpc), 0u) << c.name;
        EXPECT_EQ(o.input.GetPosition(), 32 + c.first.body.size()) << c.name;
    }
}

struct FailureCase {
    const char *name;
    Bytes input;
    const char *message;
};

TEST(Open, FailuresAndTheirMessages)
{
    const FailureCase cases[] = {
        {"empty stream", {}, MSG_NOT_COMPATIBLE},
        {"not WavPack", Bytes(5000, 'w'), MSG_NOT_COMPATIBLE},
        {"flags bit 31", block({.flags = STEREO_16 | 0x80000000u}), MSG_NOT_COMPATIBLE},
        {"flags bit 30", block({.flags = STEREO_16 | 0x40000000u}), MSG_NOT_COMPATIBLE},
        {"version 0x410 only", block({.version = 0x410}), MSG_NOT_COMPATIBLE},
        {"header and nothing else", block({.body = {}}), MSG_INVALID_FILE},
        {"audio without bitstream", block({.body = sub_block(ID_ENTROPY_VARS, Bytes(12, 0))}),
         MSG_INVALID_FILE},
        {"invalid metadata", block({.body = sub_block(0x0E, {}) + sub_block(ID_WV_BITSTREAM, {0, 0})}),
         MSG_INVALID_METADATA},
        {"invalid metadata in a block without audio",
         block({.block_samples = 0, .body = sub_block(0x0E, {})}) + block({}), MSG_INVALID_METADATA},
        {"blocks without audio only",
         block({.block_samples = 0, .body = {}}) + block({.block_samples = 0, .body = {}}),
         MSG_NOT_COMPATIBLE},
    };
    for (const FailureCase &c : cases) {
        Opened o(c.input);
        EXPECT_EQ(o.wpc, nullptr) << c.name;
        EXPECT_STREQ(o.error, c.message) << c.name;
    }
}

// Blocks without audio are set up on the way: their sub-blocks may carry the configuration,
// and their totals are not taken.
TEST(Open, BlocksWithoutAudioBeforeTheFirstAudioBlock)
{
    Block metadata{.block_samples = 0,
                   .total_samples = 123,
                   .body = sub_block(ID_CHANNEL_INFO, {4, 0x33}) +
                           sub_block(ID_CONFIG_BLOCK, {0x08, 0x02, 0x00})};
    Block audio{.flags = 1 | MONO_FLAG | FINAL_BLOCK | 10u << SRATE_LSB, .total_samples = 0xFFFFFFFF};
    Opened o(block(metadata) + block(metadata) + block(audio) + block({}));
    ASSERT_NE(o.wpc, nullptr) << o.error;
    EXPECT_EQ(WavpackGetNumChannels(o.wpc), 4);
    EXPECT_EQ(WavpackGetReducedChannels(o.wpc), 4);
    EXPECT_EQ(WavpackGetSampleRate(o.wpc), 48000u);
    EXPECT_EQ(WavpackGetNumSamples(o.wpc), 0xFFFFFFFFu);
    EXPECT_EQ(o.wpc->config.flags, 0x00020800u | (audio.flags & 0xFF));
    EXPECT_EQ(WavpackGetMode(o.wpc), MODE_LOSSLESS | MODE_HIGH);
    EXPECT_EQ(o.wpc->stream.header.flags, audio.flags);
    EXPECT_EQ(o.input.GetPosition(), 2 * block(metadata).size() + block(audio).size());
}

// SRATE 15 takes the rate stored in a block the open sets up, the latest one; SRATE 0..14
// always take the table's.
TEST(Open, StoredSampleRate)
{
    constexpr uint32_t SRATE_15 = 15u << SRATE_LSB;
    const Bytes rate_40000 = sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0x00});
    const Bytes rate_352800 = sub_block(ID_SAMPLE_RATE, {0x20, 0x62, 0x05, 0x00});
    const Bytes stream_end = sub_block(ID_WV_BITSTREAM, {0, 0});
    const Block no_audio{.block_samples = 0, .body = rate_40000};
    struct Case {
        const char *name;
        Bytes input;
        uint32_t sample_rate;
    };
    const Case cases[] = {
        {"SRATE 15, rate in the audio block",
         block({.flags = STEREO_16 | SRATE_15, .body = rate_40000 + stream_end}), 40000},
        {"SRATE 15, 4-byte rate", block({.flags = STEREO_16 | SRATE_15, .body = rate_352800 + stream_end}),
         352800},
        {"SRATE 15, rate in a block without audio before it",
         block(no_audio) + block({.flags = STEREO_16 | SRATE_15}), 40000},
        {"SRATE 15, the latest rate",
         block(no_audio) + block({.flags = STEREO_16 | SRATE_15, .body = rate_352800 + stream_end}), 352800},
        {"SRATE 15, no rate", block({.flags = STEREO_16 | SRATE_15}), 44100},
        {"SRATE 15, rate 0",
         block({.flags = STEREO_16 | SRATE_15, .body = sub_block(ID_SAMPLE_RATE, {0, 0, 0}) + stream_end}),
         44100},
        {"SRATE 15, 2-byte rate",
         block({.flags = STEREO_16 | SRATE_15, .body = sub_block(ID_SAMPLE_RATE, {0x40, 0x9C}) + stream_end}),
         44100},
        {"SRATE 10 with a rate",
         block(
             {.flags = 1 | INITIAL_BLOCK | FINAL_BLOCK | 10u << SRATE_LSB, .body = rate_40000 + stream_end}),
         48000},
        {"SRATE 9 with a rate", block(no_audio) + block({}), 44100},
    };
    for (const Case &c : cases) {
        Opened o(c.input);
        ASSERT_NE(o.wpc, nullptr) << c.name << ": " << o.error;
        EXPECT_EQ(WavpackGetSampleRate(o.wpc), c.sample_rate) << c.name;
    }
}

TEST(Open, EveryOpenStartsAfresh)
{
    const Bytes stored =
        sub_block(ID_MD5_CHECKSUM, Bytes(MD5_SIZE, 0x77)) + sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0x00});
    Opened lossy(block(
        {.flags = STEREO_16 | INT32_DATA,
         .body = stored + sub_block(ID_INT32_INFO, {1, 0, 0, 0}) + sub_block(ID_WV_BITSTREAM, {0, 0})}));
    ASSERT_NE(lossy.wpc, nullptr);
    unsigned char md5[MD5_SIZE];
    EXPECT_EQ(WavpackGetMD5Sum(lossy.wpc, md5), 1);
    EXPECT_EQ(lossy.wpc->stored_sample_rate, 40000u);
    EXPECT_EQ(WavpackLossyBlocks(lossy.wpc), 1);
    EXPECT_EQ(WavpackGetMode(lossy.wpc), 0) << "a lossy block clears MODE_LOSSLESS";
    lossy.wpc->crc_errors = 3;

    uint32_t generation = context_generation();
    Opened failed({});
    EXPECT_EQ(context_generation(), generation + 1) << "a failed open counts too";

    Opened fresh(block({.total_samples = 0xFFFFFFFF}));
    EXPECT_EQ(context_generation(), generation + 2);
    ASSERT_EQ(fresh.wpc, lossy.wpc) << "there is one context";
    EXPECT_EQ(WavpackLossyBlocks(fresh.wpc), 0);
    EXPECT_EQ(WavpackGetNumErrors(fresh.wpc), 0);
    EXPECT_EQ(fresh.wpc->stream.int32_sent_bits, 0);
    EXPECT_EQ(WavpackGetNumSamples(fresh.wpc), 0xFFFFFFFFu);
    EXPECT_EQ(fresh.wpc->infile, &fresh.input);
    EXPECT_EQ(WavpackGetMD5Sum(fresh.wpc, md5), 0);
    EXPECT_EQ(fresh.wpc->stored_sample_rate, 0u);
    EXPECT_EQ(WavpackGetMode(fresh.wpc), MODE_LOSSLESS);
}

TEST(Queries, ModeBits)
{
    struct Case {
        uint32_t flags;
        int lossy_blocks;
        int mode;
    };
    const Case cases[] = {
        {0, 0, MODE_LOSSLESS},
        {0, 1, 0},
        {CONFIG_HYBRID_FLAG, 0, MODE_HYBRID},
        {CONFIG_HYBRID_FLAG, 1, MODE_HYBRID},
        {CONFIG_LOSSY_MODE, 0, 0},
        {CONFIG_FLOAT_DATA | CONFIG_HIGH_FLAG | CONFIG_FAST_FLAG, 0,
         MODE_LOSSLESS | MODE_FLOAT | MODE_HIGH | MODE_FAST},
        {CONFIG_HYBRID_FLAG | CONFIG_LOSSY_MODE | CONFIG_FLOAT_DATA, 0, MODE_HYBRID | MODE_FLOAT},
    };
    for (const Case &c : cases) {
        WavpackContext wpc{};
        wpc.config.flags = c.flags;
        wpc.lossy_blocks = c.lossy_blocks;
        EXPECT_EQ(WavpackGetMode(&wpc), c.mode) << std::hex << c.flags << " " << c.lossy_blocks;
    }
}

TEST(Queries, NullContextDefaults)
{
    EXPECT_EQ(WavpackGetMode(nullptr), 0);
    EXPECT_EQ(WavpackGetNumSamples(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(WavpackGetSampleIndex(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(WavpackGetNumErrors(nullptr), 0);
    EXPECT_EQ(WavpackLossyBlocks(nullptr), 0);
    EXPECT_EQ(WavpackGetSampleRate(nullptr), 44100u);
    EXPECT_EQ(WavpackGetNumChannels(nullptr), 2);
    EXPECT_EQ(WavpackGetBitsPerSample(nullptr), 16);
    EXPECT_EQ(WavpackGetBytesPerSample(nullptr), 2);
    EXPECT_EQ(WavpackGetReducedChannels(nullptr), 2);
    unsigned char md5[MD5_SIZE] = {};
    EXPECT_EQ(WavpackGetMD5Sum(nullptr, md5), 0);
}

// A context that has an MD5 copies it only into a buffer.
TEST(Queries, Md5NeedsABuffer)
{
    WavpackContext wpc{};
    wpc.md5_read = 1;
    wpc.md5_checksum[15] = 0x99;
    EXPECT_EQ(WavpackGetMD5Sum(&wpc, nullptr), 0);
    unsigned char md5[MD5_SIZE] = {};
    EXPECT_EQ(WavpackGetMD5Sum(&wpc, md5), 1);
    EXPECT_EQ(md5[15], 0x99);
}
