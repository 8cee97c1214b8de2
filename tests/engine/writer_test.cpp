// The stream writer's codes and stored forms, checked against the reader's definitions where
// a round trip through the decoder could not tell which side is wrong. The bounded code, the
// residual coder and the error limits are checked beside the decoder's own reading of them, on
// the same cases, in residuals_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "stream_bytes.h"
#include "wavpack_writer.h"

// Fixed inputs go through the stream writer and the results are compared with literal bits and
// bytes. The checks climb in layers: single codes, then sub-blocks and block headers, then whole
// streams built from a plan and interleaved samples. The stream tests walk the writer's list of
// block places and use each offset to look back into the written bytes, so the list and the bytes
// must agree. They read that list after asserting on the writer's error text, which is empty on
// success.
TEST(WriterCodes, CountCodesAndOnesCounts)
{
    struct Case {
        bool ones_count;
        uint32_t number;
        std::string bits;
    };
    // A count code for n above 0, with top bit k, is k + 1 ones, a 0, then the k bits below the
    // top one: 3 has k = 1 and gives 11, 0, 1. A ones count below 16 is that many ones and a 0.
    // From 16 up it is sixteen ones, a 0 and the count code of the excess, so 17 ends in 0 and
    // then 10.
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
        EXPECT_EQ(bits.text(), c.bits) << (c.ones_count ? "ones count " : "count code ") << c.number;
    }
}

TEST(WriterCodes, SubBlockSizesAndHeaderBytes)
{
    EXPECT_EQ(wvw::sub_block(ID_DECORR_TERMS, {1, 2, 3}), (wvw::Bytes{0x42, 2, 1, 2, 3, 0}));
    // 513 bytes pad to 514, or 257 words, too many for a one-byte size. The id gains the large and
    // odd bits (0x0A becomes 0xCA) and the size takes three bytes, low first: 1, 1, 0.
    const wvw::Bytes large = wvw::sub_block(ID_WV_BITSTREAM, wvw::Bytes(513, 7));
    ASSERT_EQ(large.size(), 4u + 514u);
    EXPECT_EQ((wvw::Bytes{large[0], large[1], large[2], large[3], large.back()}),
              (wvw::Bytes{0xCA, 1, 1, 0, 0}));

    // The stored size leaves out the first 8 bytes: 32 of header plus 2 of body gives 26.
    WavpackHeader header = wvw::make_header(0x12345678, 0x01020304, 7, 0xFFFFFFFF);
    const wvw::Bytes bytes = wvw::block_bytes(header, {9, 9});
    EXPECT_EQ(bytes, (wvw::Bytes{'w',  'v',  'p',  'k',  26, 0, 0, 0, 0x07, 0x04, 0, 0,
                                 0xFF, 0xFF, 0xFF, 0xFF, 4,  3, 2, 1, 7,    0,    0, 0,
                                 0x78, 0x56, 0x34, 0x12, 0,  0, 0, 0, 9,    9}));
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
    // The frame counts repeat in turn: 214 frames split into 100, 7, 100, 7, each with one block
    // per channel group, after the empty block.
    ASSERT_EQ(written.blocks.size(), 1u + 4 * 2);
    size_t end = 0;
    for (const wvw::BlockPlace &place : written.blocks) {
        EXPECT_EQ(place.offset, end);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&written.bytes[place.offset]), 4), "wvpk");
        end = place.offset + place.size;
        // The size field counts words, so an odd byte count rounds up, and the header before the
        // bitstream grows from 2 to 4 bytes above 255 words.
        const size_t words = (place.bitstream_size + 1) / 2;
        const size_t header = words > 255 ? 4 : 2;
        const uint8_t id = written.bytes[place.bitstream_offset - header];
        // The mask drops the odd and large bits, which vary with the size.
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
            const uint32_t flags = stream_bytes::le32(written.bytes, place.offset + 24);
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
