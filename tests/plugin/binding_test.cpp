// Binding an input stream to a codec: the format it reports, the duration formula, the one
// error line of a refused stream, and unbinding by a null or failed binding.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream_bytes.h"
#include "streams.h"
#include "test_support.h"
#include "wavpack_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using stream_bytes::append_le32;

constexpr uint32_t MONO = 0x4;
constexpr uint32_t INITIAL = 0x800;
constexpr uint32_t FINAL = 0x1000;
constexpr uint32_t srate(uint32_t index)
{
    return index << 23;
}

// One block of silence: zero medians, no decorrelation, the extra sub-blocks, and a bitstream
// holding one run of zeros as long as the block, so that the block decodes cleanly.
Bytes silent_block(uint32_t flags, uint32_t total_samples, uint32_t block_samples = 4,
                   const Bytes &extra = {}, uint32_t block_index = 0)
{
    // The run length n as a count code: k + 1 ones and a 0, then the k bits of n below its
    // top bit, first bit lowest.
    uint32_t run = block_samples * ((flags & MONO) ? 1 : 2);
    int k = 0;
    while ((run >> k) > 1)
        ++k;
    uint64_t code = ((uint64_t{1} << (k + 1)) - 1) | uint64_t{run & ((1u << k) - 1)} << (k + 2);
    Bytes bitstream;
    for (int i = 0; i < 2 * k + 2; i += 8)
        bitstream.push_back(static_cast<uint8_t>(code >> i));
    if (bitstream.size() & 1)
        bitstream.push_back(0);

    Bytes body = {0x05, 0x03, 0, 0, 0, 0, 0, 0}; // mono entropy variables, all 0
    if (!(flags & MONO))
        body = {0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    body.insert(body.end(), extra.begin(), extra.end());
    body.push_back(0x0A);
    body.push_back(static_cast<uint8_t>(bitstream.size() / 2));
    body.insert(body.end(), bitstream.begin(), bitstream.end());

    Bytes out = {'w', 'v', 'p', 'k'};
    append_le32(out, static_cast<uint32_t>(24 + body.size()));
    out.insert(out.end(), {0x07, 0x04, 0, 0});
    append_le32(out, total_samples);
    append_le32(out, block_index);
    append_le32(out, block_samples);
    append_le32(out, flags);
    append_le32(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Codec {
    TalvernAudioCodec *codec = loaded_plugin().CreateCodec();
    ~Codec() { loaded_plugin().DestroyCodec(codec); }

    // Binds and returns what the binding wrote to the standard error stream.
    std::string bind(TalvernStream *stream, bool expected)
    {
        testing::internal::CaptureStderr();
        bool bound = codec->SetInputStream(stream);
        std::string line = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bound, expected);
        return line;
    }

    void expect_unbound()
    {
        EXPECT_EQ(codec->GetSampleRate(), 0);
        EXPECT_EQ(codec->GetNumChannels(), 0);
        EXPECT_EQ(codec->GetBitsPerSample(), 0);
        EXPECT_EQ(codec->GetDurationInMilliseconds(), 0);
        unsigned char byte = 0x5A;
        EXPECT_EQ(static_cast<TalvernStream *>(codec)->ReadBytes(1, &byte), 0u);
    }
};

const std::string prefix = "TalvernAudioCodecWAVPACK: ";

} // namespace

struct BindingCase {
    const char *name;
    uint32_t flags;
    uint32_t total_samples;
    int sample_rate;
    int channels;
    int bits;
    int duration_ms;
};

TEST(Binding, FormatAndDuration)
{
    const BindingCase cases[] = {
        {"stereo 16-bit, 10 s", 1 | INITIAL | FINAL | srate(9), 441000, 44100, 2, 16, 10000},
        {"no total", 1 | INITIAL | FINAL | srate(9), 0xFFFFFFFF, 44100, 2, 16, 97391548},
        {"no total at 192000 Hz", 1 | INITIAL | FINAL | srate(14), 0xFFFFFFFF, 192000, 2, 16, 22369621},
        {"one sample at 48000 Hz", 1 | INITIAL | FINAL | srate(10), 1, 48000, 2, 16, 0},
        {"mono 24-bit", 2 | MONO | INITIAL | FINAL | srate(9), 44100, 44100, 1, 24, 1000},
        {"first pair of a multichannel stream", 1 | INITIAL | srate(9), 88200, 44100, 2, 16, 2000},
        {"8-bit with SHIFT 2", 0 | MONO | INITIAL | FINAL | srate(6) | 2u << 13, 22050, 22050, 1, 6, 1000},
    };
    for (const BindingCase &c : cases) {
        TalvernMemoryStream stream(silent_block(c.flags, c.total_samples));
        Codec codec;
        EXPECT_EQ(codec.bind(&stream, true), "") << c.name;
        EXPECT_EQ(codec.codec->GetSampleRate(), c.sample_rate) << c.name;
        EXPECT_EQ(codec.codec->GetNumChannels(), c.channels) << c.name;
        EXPECT_EQ(codec.codec->GetBitsPerSample(), c.bits) << c.name;
        EXPECT_EQ(codec.codec->GetDurationInMilliseconds(), c.duration_ms) << c.name;
    }
}

// SRATE 15 takes the rate a sub-block stores, and the duration follows it; a payload of 0, or of
// a size other than 3 or 4 bytes, leaves 44100.
TEST(Binding, StoredSampleRateAndDuration)
{
    const Bytes rate_40000 = wvw::sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0x00});
    struct Case {
        const char *name;
        uint32_t srate_index;
        Bytes extra;
        int sample_rate;
        int duration_ms;
    };
    const Case cases[] = {
        {"40000 Hz", 15, rate_40000, 40000, 11025},
        {"176400 Hz in 4 bytes", 15, wvw::sub_block(ID_SAMPLE_RATE, {0x10, 0xB1, 0x02, 0x00}), 176400, 2500},
        {"no rate", 15, {}, 44100, 10000},
        {"rate 0", 15, wvw::sub_block(ID_SAMPLE_RATE, {0, 0, 0}), 44100, 10000},
        {"rate in 1 byte", 15, wvw::sub_block(ID_SAMPLE_RATE, {0x40}), 44100, 10000},
        {"rate in 2 bytes", 15, wvw::sub_block(ID_SAMPLE_RATE, {0x40, 0x9C}), 44100, 10000},
        {"rate in 5 bytes", 15, wvw::sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0, 0, 0}), 44100, 10000},
        {"SRATE 10 with a rate", 10, rate_40000, 48000, 9187},
    };
    for (const Case &c : cases) {
        TalvernMemoryStream stream(
            silent_block(1 | INITIAL | FINAL | srate(c.srate_index), 441000, 4, c.extra));
        Codec codec;
        EXPECT_EQ(codec.bind(&stream, true), "") << c.name;
        EXPECT_EQ(codec.codec->GetSampleRate(), c.sample_rate) << c.name;
        EXPECT_EQ(codec.codec->GetDurationInMilliseconds(), c.duration_ms) << c.name;
        EXPECT_EQ(read_all_bytes(codec.codec, 4096).size(), 4u * 4) << c.name;
    }
}

// The format is fixed at the open: a rate in a later block changes nothing, though the block is
// walked (its MD5 is kept).
TEST(Binding, RateInALaterBlockChangesNothing)
{
    Bytes later = wvw::sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0x00});
    const Bytes md5(MD5_SIZE, 0xA5);
    const Bytes md5_sub_block = wvw::sub_block(ID_MD5_CHECKSUM, md5);
    later.insert(later.end(), md5_sub_block.begin(), md5_sub_block.end());
    Bytes stream = silent_block(1 | MONO | INITIAL | FINAL | srate(15), 8);
    const Bytes second = silent_block(1 | MONO | INITIAL | FINAL | srate(15), 8, 4, later, 4);
    stream.insert(stream.end(), second.begin(), second.end());
    TalvernMemoryStream probe(stream), input(stream);
    char error[80] = {};
    WavpackContext *context = loaded_plugin().OpenFileInput(&probe, error);
    ASSERT_NE(context, nullptr) << error;
    Codec codec;
    codec.bind(&input, true);
    EXPECT_EQ(read_all_bytes(codec.codec, 4096).size(), 8u * 2);
    unsigned char kept[MD5_SIZE] = {};
    EXPECT_EQ(loaded_plugin().GetMD5Sum(context, kept), 1);
    EXPECT_EQ(Bytes(kept, kept + MD5_SIZE), md5);
    EXPECT_EQ(loaded_plugin().GetSampleRate(context), 44100u);
    EXPECT_EQ(codec.codec->GetSampleRate(), 44100);
}

TEST(Binding, RefusedStreamWritesOneLine)
{
    struct Case {
        const char *name;
        Bytes input;
        std::string line;
    };
    Bytes no_bitstream = silent_block(1 | INITIAL | FINAL | srate(9), 100);
    no_bitstream.resize(32);
    const Case cases[] = {
        {"not WavPack", Bytes(300, 'R'), prefix + "not compatible with this version of WavPack file!\n"},
        {"empty", {}, prefix + "not compatible with this version of WavPack file!\n"},
        {"header only", no_bitstream, prefix + "invalid WavPack file!\n"},
    };
    for (const Case &c : cases) {
        TalvernMemoryStream stream(c.input);
        Codec codec;
        EXPECT_EQ(codec.bind(&stream, false), c.line) << c.name;
        codec.expect_unbound();
    }
}

// A null stream unbinds silently; a failed binding unbinds too.
TEST(Binding, NullOrFailedRebindingUnbinds)
{
    const Bytes good = silent_block(1 | INITIAL | FINAL | srate(9), 441000);
    for (bool null_stream : {true, false}) {
        TalvernMemoryStream stream(good);
        TalvernMemoryStream bad(Bytes(64, 0));
        Codec codec;
        codec.bind(&stream, true);
        ASSERT_EQ(codec.codec->GetSampleRate(), 44100);
        std::string line = codec.bind(null_stream ? nullptr : &bad, false);
        EXPECT_EQ(line, null_stream ? "" : prefix + "not compatible with this version of WavPack file!\n");
        codec.expect_unbound();
    }
}

// Re-binding takes the new stream's format and drops the bytes left over from the old one:
// 8-bit silence comes as 0x80 bytes, 16-bit silence as 0x00.
TEST(Binding, RebindingDropsUndeliveredBytes)
{
    TalvernMemoryStream eight(silent_block(0 | MONO | INITIAL | FINAL | srate(9), 1000, 1000));
    TalvernMemoryStream sixteen(silent_block(1 | MONO | INITIAL | FINAL | srate(10), 1000, 1000));
    Codec codec;
    TalvernStream *face = codec.codec;
    codec.bind(&eight, true);
    unsigned char bytes[8] = {};
    ASSERT_EQ(face->ReadBytes(4, bytes), 4u);
    EXPECT_EQ(bytes[0], 0x80);

    codec.bind(&sixteen, true);
    EXPECT_EQ(codec.codec->GetBitsPerSample(), 16);
    EXPECT_EQ(codec.codec->GetSampleRate(), 48000);
    ASSERT_EQ(face->ReadBytes(8, bytes), 8u);
    for (unsigned char byte : bytes)
        EXPECT_EQ(byte, 0x00);
}
