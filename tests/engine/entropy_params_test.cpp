// The entropy, hybrid, int32, float, channel and configuration readers.
#include <vector>

#include <gtest/gtest.h>

#include "wavpack.h"

namespace {

// The result borrows the vector's storage, so the vector must outlive it and must not be
// reallocated while it is in use. The length is independent of bytes.size(), which lets a test
// declare less than the buffer holds; a length of 0 gives a null data pointer.
WavpackMetadata payload_of(std::vector<uint8_t> &bytes, size_t length, int32_t id)
{
    return {static_cast<int32_t>(length), length ? bytes.data() : nullptr, static_cast<uint8_t>(id)};
}

// Value initialisation zeroes all other fields, so a test can read a zero as "not written".
WavpackStream stream_with_flags(uint32_t flags)
{
    WavpackStream wps{};
    wps.header.flags = flags;
    return wps;
}

} // namespace

TEST(EntropyVars, MediansThroughExp2sOfUnsignedValues)
{
    // Each pair is one 16-bit value, low byte first: 00 01 is 256, 00 02 is 512, 00 03 is 768. The
    // last six bytes belong to the second channel and are declared only for stereo.
    std::vector<uint8_t> bytes = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x20};
    WavpackStream mono = stream_with_flags(MONO_FLAG);
    // A mono payload must leave the second channel alone, so this 7 has to survive the read.
    mono.entropy.median[0][1] = 7;
    WavpackMetadata wpmd = payload_of(bytes, 6, ID_ENTROPY_VARS);
    EXPECT_EQ(read_entropy_vars(&mono, &wpmd), 1);
    EXPECT_EQ(mono.entropy.median[0][0], static_cast<uint32_t>(exp2s(256)));
    EXPECT_EQ(mono.entropy.median[1][0], static_cast<uint32_t>(exp2s(512)));
    EXPECT_EQ(mono.entropy.median[2][0], static_cast<uint32_t>(exp2s(768)));
    EXPECT_EQ(mono.entropy.median[0][1], 7u);

    WavpackStream stereo = stream_with_flags(0);
    wpmd = payload_of(bytes, 12, ID_ENTROPY_VARS);
    EXPECT_EQ(read_entropy_vars(&stereo, &wpmd), 1);
    EXPECT_EQ(stereo.entropy.median[0][1], static_cast<uint32_t>(exp2s(65535))) << "FF FF is 65535, not -1";
    EXPECT_EQ(stereo.entropy.median[1][1], static_cast<uint32_t>(exp2s(16)));
    EXPECT_EQ(stereo.entropy.median[2][1], static_cast<uint32_t>(exp2s(0x2000)));
}

TEST(EntropyVars, WrongLengthIsRejected)
{
    std::vector<uint8_t> bytes(12, 0x11);
    // The flags fix the only accepted length: three medians of 2 bytes per channel, so 6 for mono
    // and 12 for stereo. Each one's proper length is tried on the other.
    const std::pair<uint32_t, size_t> cases[] = {{MONO_FLAG, 12}, {MONO_FLAG, 4}, {0, 6}, {0, 0}};
    for (auto [flags, length] : cases) {
        WavpackStream wps = stream_with_flags(flags);
        WavpackMetadata wpmd = payload_of(bytes, length, ID_ENTROPY_VARS);
        EXPECT_EQ(read_entropy_vars(&wps, &wpmd), 0) << flags << " " << length;
        EXPECT_EQ(wps.entropy.median[0][0], 0u);
    }
}

// One row of the table: the input, and the expected state of both channels, including values the
// reader must leave as they were.
struct HybridCase {
    const char *name;
    uint32_t flags;
    std::vector<uint8_t> payload;
    int result;
    uint32_t slow_level[2];
    uint32_t bitrate_acc[2];
    int32_t bitrate_delta[2];
};

// Fields come in a fixed order, one 16-bit value per channel each: slow levels through exp2s, only
// with HYBRID_BITRATE; then bitrates, stored shifted left by 16 (0x1234 becomes 0x12340000); then
// optional deltas through exp2s, read as signed, so 00 81 is -32512.
TEST(HybridProfile, FieldsByFlagsAndLength)
{
    const uint32_t u = 0xDDDDDDDD; // untouched
    // Differs from 0 because a payload without deltas must clear them, for both channels even in
    // mono. With a delta present, mono writes only the first channel and the second keeps this
    // value.
    const int32_t d = 0x5555;
    const HybridCase cases[] = {
        {"stereo", 0, {0x34, 0x12, 0x78, 0x56}, 1, {u, u}, {0x12340000, 0x56780000}, {0, 0}},
        {"stereo with deltas",
         0,
         {0x34, 0x12, 0x78, 0x56, 0xFF, 0xFF, 0x01, 0x00},
         1,
         {u, u},
         {0x12340000, 0x56780000},
         {exp2s(-1), exp2s(1)}},
        {"stereo with bytes left over",
         0,
         {0x34, 0x12, 0x78, 0x56, 0x00, 0x09, 0x00, 0x0A, 0x01, 0x00},
         0,
         {u, u},
         {0x12340000, 0x56780000},
         {exp2s(0x900), exp2s(0xA00)}},
        {"mono with bitrate",
         MONO_FLAG | HYBRID_BITRATE,
         {0x00, 0x0A, 0x02, 0x00},
         1,
         {static_cast<uint32_t>(exp2s(0xA00)), u},
         {0x20000, u},
         {0, 0}},
        {"stereo with bitrate and deltas",
         HYBRID_BITRATE,
         {0x00, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x00, 0x00, 0x81, 0x00, 0x05},
         1,
         {static_cast<uint32_t>(exp2s(256)), static_cast<uint32_t>(exp2s(512))},
         {0x10000, 0x20000},
         {exp2s(-32512), exp2s(0x500)}},
        {"mono with delta", MONO_FLAG, {0x03, 0x00, 0x00, 0x0B}, 1, {u, u}, {0x30000, u}, {exp2s(0xB00), d}},
    };
    for (const HybridCase &c : cases) {
        WavpackStream wps = stream_with_flags(c.flags);
        for (int ch = 0; ch < 2; ++ch) {
            wps.entropy.slow_level[ch] = wps.entropy.bitrate_acc[ch] = u;
            wps.entropy.bitrate_delta[ch] = d;
        }
        // The rows are const while payload_of needs a mutable vector, hence the copy.
        std::vector<uint8_t> bytes = c.payload;
        WavpackMetadata wpmd = payload_of(bytes, bytes.size(), ID_HYBRID_PROFILE);
        EXPECT_EQ(read_hybrid_profile(&wps, &wpmd), c.result) << c.name;
        // Levels and bitrates are compared for the rejected row too: its 10 bytes exceed the 8
        // that stereo can use, yet both bitrates are already stored when the reader returns 0.
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(wps.entropy.slow_level[ch], c.slow_level[ch]) << c.name << " " << ch;
            EXPECT_EQ(wps.entropy.bitrate_acc[ch], c.bitrate_acc[ch]) << c.name << " " << ch;
            if (c.result) {
                EXPECT_EQ(wps.entropy.bitrate_delta[ch], c.bitrate_delta[ch]) << c.name << " " << ch;
            }
        }
    }
}

// A payload shorter than its fields takes the rest from the bytes behind it in the buffer.
TEST(HybridProfile, ShortPayloadReadsOnInTheBuffer)
{
    // Only 2 bytes are declared, but two levels and two bitrates take 8, so the buffer itself must
    // hold them. The second bitrate comes from bytes 6 and 7: 4 shifted left by 16 is 0x40000.
    std::vector<uint8_t> buffer = {0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0, 0, 0, 0};
    WavpackStream wps = stream_with_flags(HYBRID_BITRATE);
    WavpackMetadata wpmd = payload_of(buffer, 2, ID_HYBRID_PROFILE);
    EXPECT_EQ(read_hybrid_profile(&wps, &wpmd), 1);
    EXPECT_EQ(wps.entropy.slow_level[1], static_cast<uint32_t>(exp2s(2)));
    EXPECT_EQ(wps.entropy.bitrate_acc[1], 0x40000u);
    EXPECT_EQ(wps.entropy.bitrate_delta[0], 0);

    // Both stereo deltas are read once the payload holds any byte of them.
    buffer = {0x01, 0x00, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x0C};
    wps = stream_with_flags(0);
    // The metadata is rebuilt after the buffer gets new contents, as its pointer and length
    // describe the old ones. Of the 6 declared bytes the bitrates use 4; the 2 left cover the
    // first delta, and the second comes from behind the payload.
    wpmd = payload_of(buffer, 6, ID_HYBRID_PROFILE);
    EXPECT_EQ(read_hybrid_profile(&wps, &wpmd), 1);
    EXPECT_EQ(wps.entropy.bitrate_delta[0], exp2s(0xB00));
    EXPECT_EQ(wps.entropy.bitrate_delta[1], exp2s(0xC00));
}

TEST(HybridProfile, AbsentPayloadIsRejected)
{
    // The data pointer is null each time, so 1026 shows that a positive length alone does not make
    // a payload readable.
    for (int32_t length : {0, -1, 1026}) {
        WavpackStream wps = stream_with_flags(0);
        WavpackMetadata wpmd{length, nullptr, ID_HYBRID_PROFILE};
        EXPECT_EQ(read_hybrid_profile(&wps, &wpmd), 0) << length;
    }
}

TEST(Int32AndFloatInfo, FourBytesCopiedInOrder)
{
    // The fifth byte serves only the length 5 case below. Both readers get the same first four, so
    // each field can be matched to its position.
    std::vector<uint8_t> bytes = {0x2E, 0x00, 0x80, 0x7F, 0x01};
    WavpackStream wps{};
    WavpackMetadata wpmd = payload_of(bytes, 4, ID_FLOAT_INFO);
    EXPECT_EQ(read_float_info(&wps, &wpmd), 1);
    EXPECT_EQ(wps.float_flags, 0x2E);
    EXPECT_EQ(wps.float_shift, 0x00);
    EXPECT_EQ(wps.float_max_exp, 0x80);
    EXPECT_EQ(wps.float_norm_exp, 0x7F);
    wpmd = payload_of(bytes, 4, ID_INT32_INFO);
    EXPECT_EQ(read_int32_info(&wps, &wpmd), 1);
    EXPECT_EQ(wps.int32_sent_bits, 0x2E);
    EXPECT_EQ(wps.int32_zeros, 0x00);
    EXPECT_EQ(wps.int32_ones, 0x80);
    EXPECT_EQ(wps.int32_dups, 0x7F);

    // Exactly four bytes are accepted. Both readers share one zeroed stream, and a first byte
    // stored despite the rejection would show up as 0x2E in the combined check.
    for (size_t length : {size_t{5}, size_t{3}, size_t{0}}) {
        WavpackStream untouched{};
        wpmd = payload_of(bytes, length, ID_FLOAT_INFO);
        EXPECT_EQ(read_float_info(&untouched, &wpmd), 0) << length;
        wpmd = payload_of(bytes, length, ID_INT32_INFO);
        EXPECT_EQ(read_int32_info(&untouched, &wpmd), 0) << length;
        EXPECT_EQ(untouched.float_flags | untouched.int32_sent_bits, 0) << length;
    }
}

TEST(ChannelInfo, CountFromTheFirstByte)
{
    struct Case {
        std::vector<uint8_t> payload;
        int32_t length;
        int result;
        int32_t num_channels;
    };
    // Lengths 1 to 5 bound what is accepted. The count is unsigned, so FF gives 255, and a
    // rejected payload keeps the preset 3: the six-byte row would otherwise leave 2.
    const Case cases[] = {
        {{0x06, 0x3F}, 2, 1, 6},          {{0xFF}, 1, 1, 255}, {{0x04, 0x33, 0x00, 0x00, 0x00}, 5, 1, 4},
        {{0x02, 0, 0, 0, 0, 0}, 6, 0, 3}, {{}, 0, 0, 3},       {{}, -1, 0, 3},
    };
    for (const Case &c : cases) {
        WavpackContext wpc{};
        wpc.config.num_channels = 3;
        std::vector<uint8_t> bytes = c.payload;
        // Built by hand so that an empty payload always pairs with a null pointer, even where the
        // length is not 0.
        WavpackMetadata wpmd{c.length, bytes.empty() ? nullptr : bytes.data(), ID_CHANNEL_INFO};
        EXPECT_EQ(read_channel_info(&wpc, &wpmd), c.result) << c.length;
        EXPECT_EQ(wpc.config.num_channels, c.num_channels) << c.length;
    }
}

TEST(ConfigInfo, ReplacesBitsAboveTheLowByte)
{
    struct Case {
        std::vector<uint8_t> payload;
        int32_t length;
        uint32_t flags;
    };
    // Three bytes, low byte first, land in bits 8 to 31: 01 08 00 is 0x000801, shifted left by 8
    // it is 0x00080100, and the kept low byte 0x88 makes 0x00080188. Further bytes are ignored,
    // and fewer than three change nothing.
    const Case cases[] = {
        {{0x01, 0x08, 0x00}, 3, 0x00080188},
        {{0x01, 0x08, 0x00, 0x77, 0x66}, 5, 0x00080188},
        {{0x01, 0x08}, 2, 0x12345688},
        {{}, 0, 0x12345688},
        {{}, -1, 0x12345688},
        {{}, 1030, 0x12345688},
    };
    for (const Case &c : cases) {
        WavpackContext wpc{};
        wpc.config.flags = 0x12345688;
        std::vector<uint8_t> bytes = c.payload;
        WavpackMetadata wpmd{c.length, bytes.empty() ? nullptr : bytes.data(), ID_CONFIG_BLOCK};
        // Unlike the other readers here, this one reports success even when the payload is short
        // or absent, so only the flags tell whether it was applied.
        EXPECT_EQ(read_config_info(&wpc, &wpmd), 1) << c.length;
        EXPECT_EQ(wpc.config.flags, c.flags) << c.length;
    }
}
