// Block headers: byte-order conversion by template, and the forward search that passes over
// anything that is not a plausible header, up to 1 MiB of it.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "streams.h"
#include "wavpack.h"

namespace {

// This cannot be mistaken for a count of discarded bytes, since a successful search discards at
// most 1048576.
constexpr uint32_t FAILED = 0xFFFFFFFF;

// A plausible header: ckSize 0x1234, version 0x407, distinct values in every field.
std::vector<uint8_t> valid_header()
{
    // The 32 bytes are in stored, little-endian order. The last four are the crc 0xDEADBEEF, by
    // which the search tests recognise a record filled to its end.
    return {'w',  'v',  'p',  'k',  0x34, 0x12, 0x00, 0x00, 0x07, 0x04, 0x01, 0x02, 0x10, 0x20, 0x30, 0x40,
            0x11, 0x22, 0x33, 0x44, 0x00, 0x10, 0x00, 0x00, 0x15, 0x18, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
}

std::vector<uint8_t> garbage(size_t count)
{
    // No byte of this filler is the 'w' that begins a header, so no position in it is a candidate.
    return std::vector<uint8_t>(count, 'x');
}

// The left operand is taken by value and the copy is extended, so one header can be reused in many
// table rows.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> header, size_t offset, uint8_t value)
{
    // The index is not checked, so the offset must lie inside the header. Offsets 4 to 7 hold
    // ckSize and 8 to 9 the version.
    header[offset] = value;
    return header;
}

} // namespace

TEST(TemplateConversion, HeaderFieldsBecomeNative)
{
    std::vector<uint8_t> bytes = valid_header();
    WavpackHeader header;
    // Copying puts the bytes into a properly aligned record; the vector must hold at least as many
    // bytes as the record.
    std::memcpy(&header, bytes.data(), sizeof header);
    little_endian_to_native(&header, WavpackHeaderFormat);

    EXPECT_EQ(std::memcmp(header.ckID, "wvpk", 4), 0);
    EXPECT_EQ(header.ckSize, 0x1234u);
    EXPECT_EQ(header.version, 0x407);
    EXPECT_EQ(header.track_no, 1);
    EXPECT_EQ(header.index_no, 2);
    EXPECT_EQ(header.total_samples, 0x40302010u);
    EXPECT_EQ(header.block_index, 0x44332211u);
    EXPECT_EQ(header.block_samples, 0x1000u);
    EXPECT_EQ(header.flags, 0x1815u);
    EXPECT_EQ(header.crc, 0xDEADBEEFu);

    // Converting back must restore the stored bytes exactly, which also covers any field the
    // checks above might miss.
    native_to_little_endian(&header, WavpackHeaderFormat);
    EXPECT_EQ(std::memcmp(&header, bytes.data(), sizeof header), 0);
}

// Digits skip bytes unchanged; letters other than L and S are ignored and do not move.
TEST(TemplateConversion, DigitsSkipAndOtherCharactersAreIgnored)
{
    unsigned char record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The 2 skips two bytes, x and the spaces do nothing, S converts bytes 2 and 3, and L converts
    // bytes 4 to 7. Hence 3, 4 become 0x0403 and 5 to 8 become 0x08070605.
    little_endian_to_native(record, "2x S L");
    uint16_t s;
    uint32_t l;
    std::memcpy(&s, record + 2, 2);
    std::memcpy(&l, record + 4, 4);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 2);
    EXPECT_EQ(s, 0x0403);
    EXPECT_EQ(l, 0x08070605u);
}

struct SearchCase {
    const char *name;
    std::vector<uint8_t> input;
    // The number of bytes discarded before the header, or FAILED.
    uint32_t result;
    size_t consumed; // bytes taken from the input
};

TEST(HeaderSearch, FindsHeaderAfterDiscardedBytes)
{
    const std::vector<uint8_t> h = valid_header();
    // On success the input has moved by the discarded bytes plus the 32 of the header. A rejected
    // row spoils the version or ckSize and puts an intact header behind it, so 32 bytes are
    // discarded and 64 taken. The two 1 MiB rows reach the limit once without any candidate and
    // once with a candidate at every byte.
    const SearchCase cases[] = {
        {"header first", h + garbage(10), 0, 32},
        {"100 bytes without w", garbage(100) + h, 100, 132},
        {"one extra w", std::vector<uint8_t>{'w'} + h, 1, 33},
        {"candidate w inside the window", std::vector<uint8_t>{'a', 'b', 'w', 'c', 'd'} + h, 5, 37},
        {"odd ckSize", with_byte(h, 4, 0x35) + h, 32, 64},
        {"ckSize byte 6 is 0x10", with_byte(h, 6, 0x10) + h, 32, 64},
        {"ckSize top byte set", with_byte(h, 7, 0x01) + h, 32, 64},
        {"version 0x401", with_byte(h, 8, 0x01) + h, 32, 64},
        {"version 0x410", with_byte(h, 8, 0x10) + h, 32, 64},
        {"version 0x502", with_byte(with_byte(h, 9, 0x05), 8, 0x02) + h, 32, 64},
        {"ckSize byte 6 is 0x80", with_byte(h, 6, 0x80), 0, 32},
        {"version 0x402", with_byte(h, 8, 0x02), 0, 32},
        {"version 0x40F", with_byte(h, 8, 0x0F), 0, 32},
        {"exactly 1 MiB discarded", garbage(1048576) + h, 1048576, 1048608},
        {"exactly 1 MiB of candidates w", std::vector<uint8_t>(1048576, 'w') + h, 1048576, 1048608},
    };
    for (const SearchCase &c : cases) {
        TalvernMemoryStream stream(c.input);
        WavpackHeader header{};
        EXPECT_EQ(find_next_header(&stream, &header), c.result) << c.name;
        EXPECT_EQ(stream.GetPosition(), c.consumed) << c.name;
        // The crc is the last field, so its value shows that the record was filled to the end.
        EXPECT_EQ(header.crc, 0xDEADBEEFu) << c.name;
    }
}

TEST(HeaderSearch, FailsLeavingTheRecordUntouched)
{
    const std::vector<uint8_t> h = valid_header();
    // In the last two rows the final window starts at offset 1048576 and is still read, hence the
    // extra 32 bytes, but the header begins one byte later.
    const SearchCase cases[] = {
        {"empty", {}, FAILED, 0},
        {"fewer than 32 bytes", std::vector<uint8_t>(h.begin(), h.begin() + 31), FAILED, 31},
        {"header cut short after garbage", garbage(40) + std::vector<uint8_t>(h.begin(), h.begin() + 20),
         FAILED, 60},
        {"one byte over 1 MiB", garbage(1048577) + h, FAILED, 1048576 + 32},
        {"one candidate w over 1 MiB", std::vector<uint8_t>(1048577, 'w') + h, FAILED, 1048576 + 32},
    };
    for (const SearchCase &c : cases) {
        TalvernMemoryStream stream(c.input);
        WavpackHeader header;
        // A non-zero fill makes any write to the record visible, even a write of zeros.
        std::memset(&header, 0xA5, sizeof header);
        WavpackHeader before = header;
        EXPECT_EQ(find_next_header(&stream, &header), c.result) << c.name;
        EXPECT_EQ(stream.GetPosition(), c.consumed) << c.name;
        EXPECT_EQ(std::memcmp(&header, &before, sizeof header), 0) << c.name;
    }
}

// A stream that serves fewer bytes than asked has ended: the search fails on the first short
// read, even with a header in the bytes it was given.
TEST(HeaderSearch, ShortReadIsTheEndOfData)
{
    // The second argument limits a read to 16 bytes. A final position of 16 shows that no second
    // read was tried, although 48 bytes remained.
    TalvernMemoryStream stream(valid_header() + valid_header(), 16);
    WavpackHeader header;
    std::memset(&header, 0xA5, sizeof header);
    WavpackHeader before = header;
    EXPECT_EQ(find_next_header(&stream, &header), FAILED);
    EXPECT_EQ(stream.GetPosition(), 16u);
    EXPECT_EQ(std::memcmp(&header, &before, sizeof header), 0);
}
