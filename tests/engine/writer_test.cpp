// The stream writer's codes and stored forms, checked against the reader's definitions where
// a round trip through the decoder could not tell which side is wrong.
#include <gtest/gtest.h>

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
        {5, 0, "00"},  {5, 1, "10"},  {5, 2, "010"},  {5, 3, "011"}, {5, 4, "110"},
        {5, 5, "111"}, {8, 7, "1110"}, {8, 8, "1111"}, {8, 0, "000"}, {0, 0, ""},
        {1, 1, "1"},   {2, 0, "0"},   {2, 1, "10"},   {2, 2, "11"},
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
    EXPECT_EQ(bytes, (wvw::Bytes{'w', 'v', 'p', 'k', 26, 0, 0, 0, 0x07, 0x04, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                 4, 3, 2, 1, 7, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 9, 9}));
}
