// The stream writer's codes and stored forms, checked against the reader's definitions where
// a round trip through the decoder could not tell which side is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "wavpack_writer.h"

namespace {

// The bits of a sequence in stream order, as a string of '0' and '1'.
std::string bit_string(const wvw::BitWriter &bits)
{
    const wvw::Bytes bytes = bits.bytes();
    std::string out;
    for (size_t i = 0; i < bits.bit_count(); ++i)
        out += (bytes[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    return out;
}

} // namespace

TEST(WriterCodes, BoundedCodesAsTheReaderDefinesThem)
{
    struct Case {
        uint32_t maxcode, value;
        const char *bits;
    };
    const Case cases[] = {
        {5, 0, "00"},  {5, 1, "10"},   {5, 2, "010"},  {5, 3, "011"}, {5, 4, "110"},
        {5, 5, "111"}, {8, 7, "1110"}, {8, 8, "1111"}, {8, 0, "000"}, {0, 0, ""},
        {1, 1, "1"},   {2, 0, "0"},    {2, 1, "10"},   {2, 2, "11"},
    };
    for (const Case &c : cases) {
        wvw::BitWriter bits;
        bits.bounded(c.value, c.maxcode);
        EXPECT_EQ(bit_string(bits), c.bits) << "maxcode " << c.maxcode << " value " << c.value;
    }
    wvw::BitWriter widest;
    widest.bounded(0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(bit_string(widest), std::string(32, '1'));
}

TEST(WriterCodes, CountCodesAndOnesCounts)
{
    struct Case {
        bool ones_count;
        uint32_t number;
        std::string bits;
    };
    const Case cases[] = {
        {false, 0, "0"},
        {false, 1, "10"},
        {false, 3, "1101"},
        {false, 4, "111000"},
        {false, 0xFFFFFFFFu, std::string(32, '1') + "0" + std::string(31, '1')},
        {true, 0, "0"},
        {true, 7, "11111110"},
        {true, 15, std::string(15, '1') + "0"},
        {true, 16, std::string(16, '1') + "00"},
        {true, 17, std::string(16, '1') + "010"},
    };
    for (const Case &c : cases) {
        wvw::BitWriter bits;
        if (c.ones_count)
            bits.ones_count(c.number);
        else
            bits.count_code(c.number);
        EXPECT_EQ(bit_string(bits), c.bits) << (c.ones_count ? "ones count " : "count code ") << c.number;
    }
}

TEST(WriterCodes, SubBlockSizesAndHeaderBytes)
{
    EXPECT_EQ(wvw::sub_block(ID_DECORR_TERMS, {1, 2, 3}), (wvw::Bytes{0x42, 2, 1, 2, 3, 0}));
    const wvw::Bytes large = wvw::sub_block(ID_WV_BITSTREAM, wvw::Bytes(513, 7));
    ASSERT_EQ(large.size(), 4u + 514u);
    EXPECT_EQ((wvw::Bytes{large[0], large[1], large[2], large[3], large.back()}),
              (wvw::Bytes{0xCA, 1, 1, 0, 0}));

    WavpackHeader header = wvw::make_header(0x12345678, 0x01020304, 7, 0xFFFFFFFF);
    const wvw::Bytes bytes = wvw::block_bytes(header, {9, 9});
    EXPECT_EQ(bytes, (wvw::Bytes{'w',  'v',  'p',  'k',  26, 0, 0, 0, 0x07, 0x04, 0, 0,
                                 0xFF, 0xFF, 0xFF, 0xFF, 4,  3, 2, 1, 7,    0,    0, 0,
                                 0x78, 0x56, 0x34, 0x12, 0,  0, 0, 0, 9,    9}));
}

TEST(WriterResiduals, ZeroRunsHoldsAndBoundedCodes)
{
    // Three zeros as one run, then -2 (ones count 1 carried into the next value), 1 and a
    // zero whose count is announced by the previous one.
    wvw::ResidualEncoder encoder(EntropyState{}, MONO_FLAG);
    for (int32_t value : {0, 0, 0, -2, 1, 0})
        EXPECT_EQ(encoder.code(value), value);
    EXPECT_EQ(encoder.state().median[0][0], 8u);
    const wvw::BitWriter bits = encoder.finish();
    EXPECT_EQ(bits.bit_count(), 12u);
    EXPECT_EQ(bits.bytes(), (wvw::Bytes{0x7B, 0x01}));
}

TEST(WriterResiduals, OnesCountsOfSixteenAndMoreTakeTheEscape)
{
    EntropyState start{};
    for (auto &row : start.median)
        row[0] = 16;
    wvw::ResidualEncoder encoder(start, MONO_FLAG);
    EXPECT_EQ(encoder.code(17), 17);
    EXPECT_EQ(encoder.state().median[0][0], 21u);
    EXPECT_EQ(encoder.state().median[1][0], 21u);
    EXPECT_EQ(encoder.state().median[2][0], 21u);
    EXPECT_EQ(encoder.code(20), 20); // a count above 0 next: the first count is odd, 17
    EXPECT_EQ(bit_string(encoder.finish()).substr(0, 21), std::string(16, '1') + "0" + "10" + "10");
}

TEST(WriterResiduals, ErrorLimitsFromBitRatesAndLevels)
{
    struct Case {
        uint32_t flags;
        uint32_t slow0, slow1, acc0, acc1;
        int32_t delta0;
        uint32_t limit0, limit1;
    };
    const uint32_t both = HYBRID_BITRATE | HYBRID_BALANCE;
    const Case cases[] = {
        {both, 718592, 784128, 768u << 16, 1024u << 16, 0, 1412, 88},
        {HYBRID_BITRATE, 718592, 784128, 768u << 16, 1024u << 16, 0, 250, 250},
        {both, 718592, 784128, 100u << 16, 1400u << 16, 0, 2000, 2328},
        {both, 1168128, 2560, 1000u << 16, 0, 0, 1032, 1},
        {0, 0, 0, (2048u << 16) - 32768, 2304u << 16, 32768, 128, 256},
        {MONO_FLAG | HYBRID_BITRATE, 0, 0, 255u << 16, 0, 0, 0, 0},
        {MONO_FLAG | HYBRID_BITRATE, 0, 0, 256u << 16, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EntropyState state{};
        state.slow_level[0] = c.slow0;
        state.slow_level[1] = c.slow1;
        state.bitrate_acc[0] = c.acc0;
        state.bitrate_acc[1] = c.acc1;
        state.bitrate_delta[0] = c.delta0;
        wvw::refresh_limits(state, c.flags | HYBRID_FLAG);
        SCOPED_TRACE(testing::Message()
                     << "flags " << c.flags << " accumulators " << c.acc0 << ", " << c.acc1);
        EXPECT_EQ(state.error_limit[0], c.limit0);
        EXPECT_EQ(state.error_limit[1], c.flags & MONO_FLAG ? 0 : c.limit1);
    }
}

TEST(WriterStream, BlockPlacesPointAtHeadersAndBitstreams)
{
    wvw::StreamPlan plan;
    plan.channel_groups = {2, 1};
    plan.block_frames = {100, 7};
    plan.leading_empty_block = true;
    std::vector<int32_t> pcm;
    for (int i = 0; i < 3 * 214; ++i)
        pcm.push_back((i * 7919) % 2001 - 1000);
    const wvw::WrittenStream written = wvw::write_stream(pcm, plan);
    ASSERT_EQ(written.error, "");
    ASSERT_EQ(written.blocks.size(), 1u + 4 * 2);
    size_t end = 0;
    for (const wvw::BlockPlace &place : written.blocks) {
        EXPECT_EQ(place.offset, end);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&written.bytes[place.offset]), 4), "wvpk");
        end = place.offset + place.size;
        const size_t words = (place.bitstream_size + 1) / 2;
        const size_t header = words > 255 ? 4 : 2;
        const uint8_t id = written.bytes[place.bitstream_offset - header];
        EXPECT_EQ(id & 0x3F, ID_WV_BITSTREAM);
        EXPECT_EQ(written.bytes[place.bitstream_offset - header + 1], words & 0xFF);
    }
    EXPECT_EQ(end, written.bytes.size());
    EXPECT_EQ(written.blocks[1].block_samples, 100u);
    EXPECT_EQ(written.blocks[3].block_samples, 7u);
}

// A rate outside the header's table is SRATE 15 and a sub-block in every block, the empty ones
// included; one the sub-block's 24 bits cannot hold is refused.
TEST(WriterStream, RatesOutsideTheTable)
{
    struct Case {
        uint32_t rate;
        uint32_t srate;
        bool stored;
        bool refused;
    };
    const Case cases[] = {
        {44100, 9, false, false},  {192000, 14, false, false},  {40000, 15, true, false},
        {384000, 15, true, false}, {16777215, 15, true, false}, {16777216, 15, false, true},
        {0, 15, false, true},
    };
    for (const Case &c : cases) {
        wvw::StreamPlan plan;
        plan.sample_rate = c.rate;
        plan.block_frames = {100};
        plan.leading_empty_block = plan.trailing_empty_block = true;
        const wvw::WrittenStream written = wvw::write_stream(std::vector<int32_t>(2 * 250, 3), plan);
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(written.error.empty(), !c.refused) << written.error;
        if (c.refused)
            continue;
        ASSERT_EQ(written.blocks.size(), 5u);
        const wvw::Bytes rate_sub_block = wvw::sub_block(ID_SAMPLE_RATE, wvw::sample_rate_payload(c.rate));
        ASSERT_EQ(rate_sub_block,
                  (wvw::Bytes{ID_SAMPLE_RATE | ID_ODD_SIZE, 2, static_cast<uint8_t>(c.rate),
                              static_cast<uint8_t>(c.rate >> 8), static_cast<uint8_t>(c.rate >> 16), 0}));
        for (const wvw::BlockPlace &place : written.blocks) {
            const auto begin = written.bytes.begin() + static_cast<ptrdiff_t>(place.offset);
            const uint32_t flags =
                static_cast<uint32_t>(begin[24] | begin[25] << 8 | begin[26] << 16 | begin[27] << 24);
            EXPECT_EQ((flags & SRATE_MASK) >> SRATE_LSB, c.srate);
            const bool found =
                std::search(begin, begin + static_cast<ptrdiff_t>(place.size), rate_sub_block.begin(),
                            rate_sub_block.end()) != begin + static_cast<ptrdiff_t>(place.size);
            EXPECT_EQ(found, c.stored) << "block at " << place.offset;
        }
    }
}

// The digest is libcrypto's MD5 (RFC 1321 test suite).
TEST(WriterStream, Md5Digest)
{
    struct Case {
        std::string text;
        wvw::Md5Digest digest;
    };
    const Case cases[] = {
        {"",
         {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e}},
        {"abc",
         {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wvw::md5_digest(wvw::Bytes(c.text.begin(), c.text.end())), c.digest)
            << '"' << c.text << '"';
}
