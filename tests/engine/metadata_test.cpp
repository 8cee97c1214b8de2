// Metadata sub-blocks: reading one, the dispatch by id, opening the bitstream, and the
// per-block walk of unpack_init with its failures and its bound at the block's end.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams.h"
#include "wavpack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is a copy, so shared pieces such as the bitstream can be appended to without
// being changed.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeated(size_t count, uint8_t value)
{
    return Bytes(count, value);
}

// A sub-block with the size field and the ID_ODD_SIZE and ID_LARGE bits its payload needs.
Bytes sub_block(uint8_t id, const Bytes &payload)
{
    // Sizes are stored in 16-bit words, rounded up. A payload of 3 bytes gives 2 words, the
    // ID_ODD_SIZE bit and one pad byte.
    size_t words = (payload.size() + 1) / 2;
    // One size byte reaches 255 words, or 510 bytes; a longer payload needs ID_LARGE and two more
    // size bytes. 1026 bytes are 513 words, 0x201, stored as 0x01, 0x02, 0x00.
    bool large = words > 0xFF;
    Bytes out = {static_cast<uint8_t>(id | (payload.size() & 1 ? ID_ODD_SIZE : 0) | (large ? ID_LARGE : 0)),
                 static_cast<uint8_t>(words)};
    if (large)
        out = out + Bytes{static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words >> 16)};
    out = out + payload;
    // The pad byte keeps the next sub-block where the word count says it starts.
    if (payload.size() & 1)
        out.push_back(0);
    return out;
}

// The context of one block: its header and an input standing just behind that header.
struct BlockFixture {
    WavpackContext wpc{};
    TalvernMemoryStream input;

    BlockFixture(uint32_t flags, uint32_t block_samples, const Bytes &body, const Bytes &after = {})
        : input(body + after)
    {
        wpc.infile = &input;
        // ckSize leaves out the first 8 bytes of the 32-byte header, hence 24 plus the body. The
        // bytes given as after are in the input but lie outside the block.
        wpc.stream.header.ckSize = static_cast<uint32_t>(24 + body.size());
        wpc.stream.header.version = 0x407;
        wpc.stream.header.flags = flags;
        wpc.stream.header.block_samples = block_samples;
    }

    // Bytes of the input taken since the block's first byte, its header included.
    unsigned long long taken() { return 32 + input.GetPosition(); }
};

// Four bytes in all: id, a size of one word, and the payload. Appended to a body, it gives the
// walk the bitstream at which it stops.
const Bytes bitstream = sub_block(ID_WV_BITSTREAM, {0x55, 0x66});

} // namespace

struct SubBlockCase {
    const char *name;
    Bytes input;
    int result;
    // The payload length without the pad byte; for an odd sub-block that is twice the words minus
    // 1.
    int32_t byte_length;
    // True when the payload has been read into the context's read_buffer, false when it is left in
    // the input or could not be read.
    bool in_memory;
    unsigned long long consumed;
};

TEST(ReadMetadataBuff, HeaderSizesAndPayloads)
{
    // The first byte is the bitstream id 0x0A, plus 0x40 for odd and 0x80 for large. Payloads up
    // to 1024 bytes are loaded; at 1026 only the 4 header bytes are taken. An odd size of 0 words
    // gives 0 * 2 - 1 = -1, which still counts as success. The largest size is 0xFFFFFF * 2 =
    // 33554430.
    const SubBlockCase cases[] = {
        {"small", Bytes{0x0A, 0x05} + repeated(10, 0x31), 1, 10, true, 12},
        {"odd size takes the pad byte", Bytes{0x4A, 0x05} + repeated(10, 0x31), 1, 9, true, 12},
        {"large, 1024 bytes", Bytes{0x8A, 0x00, 0x02, 0x00} + repeated(1024, 0x31), 1, 1024, true, 1028},
        {"large, 1026 bytes stay", Bytes{0x8A, 0x01, 0x02, 0x00} + repeated(1026, 0x31), 1, 1026, false, 4},
        {"large and odd, 1 byte", Bytes{0xCA, 0x01, 0x00, 0x00, 0x31, 0x00}, 1, 1, true, 6},
        {"largest size", Bytes{0x8A, 0xFF, 0xFF, 0xFF}, 1, 33554430, false, 4},
        {"odd and empty", Bytes{0x4A, 0x00}, 1, -1, false, 2},
        {"empty", Bytes{0x0A, 0x00}, 1, 0, false, 2},
        {"payload cut short", Bytes{0x0A, 0x05, 0x31, 0x31, 0x31}, 0, 10, false, 5},
        {"no input", Bytes{}, 0, 0, false, 0},
        {"id only", Bytes{0x0A}, 0, 0, false, 1},
        {"large size cut after one byte", Bytes{0x8A, 0x01, 0x02}, 0, 0, false, 3},
    };
    for (const SubBlockCase &c : cases) {
        BlockFixture f(0, 0, c.input);
        WavpackMetadata wpmd{};
        EXPECT_EQ(read_metadata_buff(&f.wpc, &wpmd), c.result) << c.name;
        EXPECT_EQ(f.input.GetPosition(), c.consumed) << c.name;
        // The id is compared once the call succeeded or at least two bytes were taken; the row
        // that ends right after the id leaves it unchecked.
        if (c.consumed >= 2 || c.result) {
            EXPECT_EQ(wpmd.id, ID_WV_BITSTREAM) << c.name;
        }
        // After a failed read the length is not part of what is tested. The data pointer below is
        // tested in every case and must be null unless the payload was loaded.
        if (c.result || c.in_memory) {
            EXPECT_EQ(wpmd.byte_length, c.byte_length) << c.name;
        }
        EXPECT_EQ(wpmd.data, c.in_memory ? f.wpc.read_buffer : nullptr) << c.name;
        if (c.in_memory) {
            EXPECT_EQ(f.wpc.read_buffer[0], 0x31) << c.name;
        }
    }
}

// Ids without a reader are accepted only when optional; ids with one answer as their reader
// does for an empty payload.
TEST(ProcessMetadata, DispatchOfEveryId)
{
    // Only the six id bits are run through; ID_ODD_SIZE and ID_LARGE lie above them and belong to
    // the size.
    for (int id = 0; id < 0x40; ++id) {
        // This default holds for ids missing from the switch, so a new reader for an id that is
        // not optional needs an entry there.
        int expected = (id & ID_OPTIONAL_DATA) ? 1 : 0;
        switch (id) {
        case ID_DUMMY:
        case ID_SHAPING_WEIGHTS:
        case ID_WVC_BITSTREAM:
        case ID_WVX_BITSTREAM:
        case ID_DECORR_TERMS:
        case ID_DECORR_WEIGHTS:
        case ID_DECORR_SAMPLES:
        case ID_WV_BITSTREAM:
        case ID_CONFIG_BLOCK:
            expected = 1;
            break;
        case ID_ENTROPY_VARS:
        case ID_HYBRID_PROFILE:
        case ID_FLOAT_INFO:
        case ID_INT32_INFO:
        case ID_CHANNEL_INFO:
            expected = 0;
            break;
        }
        // A fresh context for each id keeps what one reader stores from changing the answer of the
        // next.
        BlockFixture f(0, 0, {});
        WavpackMetadata wpmd{0, nullptr, static_cast<uint8_t>(id)};
        EXPECT_EQ(process_metadata(&f.wpc, &wpmd), expected) << "id " << id;
    }
}

TEST(InitWvBitstream, MemoryStreamingOrClosed)
{
    struct Case {
        const char *name;
        Bytes input;
        bool open;
        bool streaming;
        // Bytes the bitstream may still fetch from the input, the pad byte included: a payload of
        // 1025 bytes counts as 1026.
        uint32_t file_bytes;
    };
    // A length of -1 still opens a streamed bitstream with nothing to fetch, whereas a length of 0
    // leaves it closed. The call returns 1 in both cases, so a caller has to look at the cursor to
    // tell them apart.
    const Case cases[] = {
        {"in memory", Bytes{0x0A, 0x01, 0x55, 0x66}, true, false, 0},
        {"streamed", Bytes{0x8A, 0x01, 0x02, 0x00} + repeated(1026, 0x55), true, true, 1026},
        {"streamed with its pad byte", Bytes{0xCA, 0x01, 0x02, 0x00} + repeated(1026, 0x55), true, true,
         1026},
        {"odd and empty", Bytes{0x4A, 0x00, 0x55}, true, true, 0},
        {"empty", Bytes{0x0A, 0x00}, false, false, 0},
    };
    for (const Case &c : cases) {
        BlockFixture f(0, 0, c.input);
        WavpackMetadata wpmd{};
        ASSERT_EQ(read_metadata_buff(&f.wpc, &wpmd), 1) << c.name;
        EXPECT_EQ(init_wv_bitstream(&f.wpc, &wpmd), 1) << c.name;
        bs &wvbits = f.wpc.stream.wvbits;
        EXPECT_EQ(wvbits.cursor != nullptr, c.open) << c.name;
        // A closed bitstream has no cursor, so there is nothing to read or compare beyond this
        // point.
        if (!c.open)
            continue;
        EXPECT_EQ(wvbits.file, c.streaming ? &f.input : nullptr) << c.name;
        EXPECT_EQ(wvbits.buf_start, f.wpc.read_buffer) << c.name;
        if (c.streaming) {
            EXPECT_EQ(wvbits.file_bytes_left, c.file_bytes) << c.name;
        }
        // Opening a bitstream takes nothing from the input. The first read of a streamed one
        // fetches a chunk of 1024 bytes, one in memory needs no input, and one with nothing to
        // fetch yields ones, 0xFF.
        unsigned long long before = f.input.GetPosition();
        EXPECT_EQ(bs_read_bits(&wvbits, 8), c.file_bytes || !c.streaming ? 0x55u : 0xFFu) << c.name;
        EXPECT_EQ(f.input.GetPosition(), before + (c.streaming && c.file_bytes ? 1024 : 0)) << c.name;
    }
}

TEST(UnpackInit, ResetsTheBlockStateAndKeepsTheStreamState)
{
    struct Case {
        uint32_t block_samples;
        uint32_t block_index;
        uint32_t sample_index;
    };
    // The sample index follows the block index only when the block has samples and the index is
    // not 0xFFFFFFFF; otherwise the earlier 77 stays.
    const Case cases[] = {{100, 5000, 5000}, {100, 0xFFFFFFFF, 77}, {0, 5000, 77}};
    for (const Case &c : cases) {
        BlockFixture f(0, c.block_samples, bitstream);
        WavpackStream &wps = f.wpc.stream;
        wps.header.block_index = c.block_index;
        wps.sample_index = 77;
        // The fields are given non-zero values so that a reset can be told from a field that was
        // zero anyway. The body holds just a bitstream, so no other sub-block sets them again.
        wps.mute_error = 1;
        wps.crc = 5;
        wps.num_terms = 5;
        wps.int32_zeros = 3;
        wps.float_max_exp = 4;
        f.wpc.config.num_channels = 6;
        for (DecorrPass &dpp : wps.decorr_passes) {
            dpp.term = 2;
            dpp.weight_A = 9;
            dpp.samples_B[3] = 11;
        }
        wps.entropy.median[2][1] = 13;
        wps.entropy.zero_run = 4;

        EXPECT_EQ(unpack_init(&f.wpc), 1);
        EXPECT_EQ(wps.sample_index, c.sample_index) << c.block_samples << " " << c.block_index;
        EXPECT_EQ(wps.mute_error, 0);
        EXPECT_EQ(wps.crc, 0xFFFFFFFFu);
        // The term count, the int32 and float parameters and the channel count survive from block
        // to block, while the decorrelation passes and the entropy state start from zero.
        EXPECT_EQ(wps.num_terms, 5);
        EXPECT_EQ(wps.int32_zeros, 3);
        EXPECT_EQ(wps.float_max_exp, 4);
        EXPECT_EQ(f.wpc.config.num_channels, 6);
        for (const DecorrPass &dpp : wps.decorr_passes) {
            DecorrPass cleared{};
            EXPECT_EQ(std::memcmp(&dpp, &cleared, sizeof dpp), 0);
        }
        EntropyState cleared{};
        EXPECT_EQ(std::memcmp(&wps.entropy, &cleared, sizeof cleared), 0);
        // The bitstream is opened even in the case with no samples, because the walk still meets
        // its sub-block.
        EXPECT_NE(wps.wvbits.cursor, nullptr);
    }
}

struct WalkCase {
    const char *name;
    uint32_t block_samples;
    Bytes body;
    int result;
    const char *message;
    unsigned long long taken; // bytes taken from the block, its header included
};

TEST(UnpackInit, WalkResults)
{
    const Bytes entropy = sub_block(ID_ENTROPY_VARS, repeated(12, 0));
    // Id 0x21 with the large bit and 0x3E8 words announces 2000 bytes, too many to be loaded. The
    // payload begins with a complete bitstream sub-block, which the walk meets next because it
    // does not skip what it left unread.
    const Bytes large_optional =
        Bytes{0xA1, 0xE8, 0x03, 0x00} + bitstream + repeated(2000 - bitstream.size(), 0);
    // The count starts with the 32 header bytes, and the entropy sub-block adds 2 + 12. With
    // audio, the walk stops at the bitstream, so the sub-block behind it is not taken, and running
    // out of input before one is an invalid file. Without audio, running out of input ends the
    // walk with success, even in the middle of a payload.
    const WalkCase cases[] = {
        {"ends at the bitstream", 10, entropy + bitstream + sub_block(0x21, {1, 2}), 1, "", 32 + 14 + 4},
        {"id without a reader", 10, sub_block(0x0E, {}) + bitstream, 0, MSG_INVALID_METADATA, 34},
        {"optional id is passed over", 10, sub_block(0x2E, {1, 2, 3, 4}) + bitstream, 1, "", 32 + 6 + 4},
        {"large optional payload stays in the input", 10, large_optional, 1, "", 32 + 4 + 4},
        {"input ends after the entropy sub-block", 10, entropy, 0, MSG_INVALID_FILE, 32 + 14},
        {"empty bitstream", 10, sub_block(ID_WV_BITSTREAM, {}), 0, MSG_INVALID_FILE, 34},
        {"bad entropy length", 10, sub_block(ID_ENTROPY_VARS, {1, 2}) + bitstream, 0, MSG_INVALID_METADATA,
         36},
        {"no audio, no bitstream", 0, entropy + sub_block(0x25, {1, 2, 3}), 1, "", 32 + 14 + 6},
        {"no audio, rejected id", 0, sub_block(0x0F, {}), 0, MSG_INVALID_METADATA, 34},
        {"no audio, payload cut short", 0, Bytes{0x25, 0x04, 1, 2}, 1, "", 36},
    };
    for (const WalkCase &c : cases) {
        BlockFixture f(0, c.block_samples, c.body);
        f.wpc.stream.header.ckSize = 0x100000; // these walks end before the block does
        EXPECT_EQ(unpack_init(&f.wpc), c.result) << c.name;
        EXPECT_STREQ(f.wpc.error_message, c.message) << c.name;
        EXPECT_EQ(f.taken(), c.taken) << c.name;
    }
}

// The large optional sub-block's payload is read as sub-blocks: the bitstream at its front.
TEST(UnpackInit, NextSubBlockComesFromAnUnreadPayload)
{
    Bytes body = Bytes{0xA1, 0xE8, 0x03, 0x00} + bitstream + repeated(2000 - bitstream.size(), 0);
    BlockFixture f(0, 10, body);
    ASSERT_EQ(unpack_init(&f.wpc), 1);
    // The low bits of the first byte come first, so 0x55, 0x66 reads as 0x6655.
    EXPECT_EQ(bs_read_bits(&f.wpc.stream.wvbits, 16), 0x6655u);
}

// A block without a bitstream ends at its last byte: the next block's header stays intact.
// A sub-block that starts inside the block is still read whole.
TEST(UnpackInit, WalkStopsAtTheBlockEnd)
{
    // These bytes directly follow the block, so a walk that ran past its end would show up as a
    // larger count of bytes taken.
    const Bytes next_block = Bytes{'w', 'v', 'p', 'k'} + repeated(28, 0);
    struct Case {
        const char *name;
        uint32_t block_samples;
        Bytes body;
        // Shortening ckSize by 4 puts the block's end inside the last sub-block: that one starts
        // at offset 4 of the body, the block ends at 6, and all 10 bytes are still taken.
        uint32_t ck_size_cut; // bytes of the body outside ckSize
        int result;
        unsigned long long taken;
    };
    const Case cases[] = {
        {"metadata only", 0, sub_block(ID_CHANNEL_INFO, {4}) + sub_block(0x25, {1, 2, 3}), 0, 1, 32 + 4 + 6},
        {"last sub-block reaches past the end", 0,
         sub_block(ID_CHANNEL_INFO, {4}) + sub_block(0x25, {1, 2, 3}), 4, 1, 32 + 4 + 6},
        {"audio without bitstream", 10, sub_block(ID_CHANNEL_INFO, {4}), 0, 0, 32 + 4},
        {"audio, bitstream first", 10, bitstream + sub_block(ID_CHANNEL_INFO, {4}), 0, 1, 32 + 4},
    };
    for (const Case &c : cases) {
        BlockFixture f(0, c.block_samples, c.body, next_block);
        f.wpc.stream.header.ckSize -= c.ck_size_cut;
        EXPECT_EQ(unpack_init(&f.wpc), c.result) << c.name;
        EXPECT_EQ(f.taken(), c.taken) << c.name;
        // With audio the walk either fails or stops at the bitstream before the channel sub-block,
        // so the channel values are compared just for the blocks without samples.
        if (!c.block_samples) {
            EXPECT_EQ(f.wpc.config.num_channels, 4) << c.name;
            EXPECT_EQ(f.wpc.config.flags, 0x03020100u) << c.name;
        }
    }
}

TEST(UnpackInit, LossyBlocksFromInt32AndFloatParameters)
{
    struct Case {
        const char *name;
        uint32_t flags;
        Bytes body;
        int lossy;
    };
    // The first payload byte holds the float flags. Sent zeros (0x08) or exceptions (0x20) mark
    // the file lossy, while negative zeros (0x10) and shift ones (0x01) do not; for integers a
    // non-zero count of sent bits does. Parameters count only when the block's flags name that
    // data type.
    const Case cases[] = {
        {"float, negative zeros only", FLOAT_DATA, sub_block(ID_FLOAT_INFO, {0x10, 0, 0x7F, 0x7F}), 0},
        {"float, zeros sent", FLOAT_DATA, sub_block(ID_FLOAT_INFO, {0x08, 0, 0x7F, 0x7F}), 1},
        {"float, exceptions", FLOAT_DATA, sub_block(ID_FLOAT_INFO, {0x20, 0, 0x7F, 0x7F}), 1},
        {"float, shift ones", FLOAT_DATA, sub_block(ID_FLOAT_INFO, {0x01, 0, 0x7F, 0x7F}), 0},
        {"float flags in an integer block", 0, sub_block(ID_FLOAT_INFO, {0x2E, 0, 0x7F, 0x7F}), 0},
        {"int32, no sent bits", INT32_DATA, sub_block(ID_INT32_INFO, {0, 3, 0, 0}), 0},
        {"int32, sent bits", INT32_DATA, sub_block(ID_INT32_INFO, {2, 0, 0, 0}), 1},
        {"int32 parameters in a 24-bit block", 2, sub_block(ID_INT32_INFO, {2, 0, 0, 0}), 0},
    };
    for (const Case &c : cases) {
        BlockFixture f(c.flags, 10, c.body + bitstream);
        EXPECT_EQ(unpack_init(&f.wpc), 1) << c.name;
        EXPECT_EQ(f.wpc.lossy_blocks, c.lossy) << c.name;
    }

    // Parameters left by an earlier block count, and the mark is never cleared.
    const Bytes int32_only = sub_block(ID_INT32_INFO, {2, 0, 0, 0});
    // One input holds three blocks' bodies in a row: the parameters without audio, then a
    // bitstream for each of the two later calls. The header is edited by hand between calls, since
    // unpack_init starts behind it.
    BlockFixture f(INT32_DATA, 0, int32_only, bitstream + bitstream);
    WavpackHeader &header = f.wpc.stream.header;
    ASSERT_EQ(unpack_init(&f.wpc), 1);
    EXPECT_EQ(f.wpc.lossy_blocks, 0) << "a block without audio is not tested";
    header.block_samples = 10;
    header.ckSize = static_cast<uint32_t>(24 + bitstream.size());
    // This block carries no int32 sub-block; the 2 sent bits kept from the first block mark it
    // lossy.
    ASSERT_EQ(unpack_init(&f.wpc), 1);
    EXPECT_EQ(f.wpc.lossy_blocks, 1);
    // Without INT32_DATA the block would not be marked by itself, so the 1 below is the earlier
    // mark still standing.
    header.flags = 1;
    ASSERT_EQ(unpack_init(&f.wpc), 1);
    EXPECT_EQ(f.wpc.lossy_blocks, 1);
}

// The stored rate and MD5 are optional data: a payload of another size is passed over, and so
// is a rate of 0; the walk goes on either way.
TEST(UnpackInit, StoredSampleRateAndMd5)
{
    const Bytes digest = {0x15, 0x1d, 0x84, 0x39, 0x9e, 0x4d, 0x15, 0x5f,
                          0xa7, 0x57, 0x57, 0x82, 0x71, 0xc8, 0xd7, 0x45};
    // A value that no row stores, so a rate that was passed over can be told from one that was
    // read.
    constexpr uint32_t EARLIER_RATE = 12345;
    struct Case {
        const char *name;
        Bytes body;
        uint32_t rate;
        bool md5;
    };
    // The rate is 3 bytes, lowest first: 0x40, 0x9C, 0x00 is 0x9C40 = 40000. A fourth byte is
    // accepted but left out of the value, so 0x7F does not change 384000. The odd and empty row is
    // written by hand because sub_block sets the odd bit just for payloads of odd length.
    const Case cases[] = {
        {"rate in 3 bytes", sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0x00}), 40000, false},
        {"rate in 4 bytes, the last one not part of it", sub_block(ID_SAMPLE_RATE, {0x00, 0xDC, 0x05, 0x7F}),
         384000, false},
        {"largest rate", sub_block(ID_SAMPLE_RATE, {0xFF, 0xFF, 0xFF}), 0xFFFFFF, false},
        {"rate 0", sub_block(ID_SAMPLE_RATE, {0, 0, 0}), EARLIER_RATE, false},
        {"rate in 1 byte", sub_block(ID_SAMPLE_RATE, {0x40}), EARLIER_RATE, false},
        {"rate in 2 bytes", sub_block(ID_SAMPLE_RATE, {0x40, 0x9C}), EARLIER_RATE, false},
        {"rate in 5 bytes", sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0, 0, 0}), EARLIER_RATE, false},
        {"rate in 6 bytes", sub_block(ID_SAMPLE_RATE, {0x40, 0x9C, 0, 0, 0, 0}), EARLIER_RATE, false},
        {"empty rate", Bytes{ID_SAMPLE_RATE, 0x00}, EARLIER_RATE, false},
        {"odd and empty rate", Bytes{ID_SAMPLE_RATE | ID_ODD_SIZE, 0x00}, EARLIER_RATE, false},
        {"MD5", sub_block(ID_MD5_CHECKSUM, digest), EARLIER_RATE, true},
        {"MD5 in 15 bytes", sub_block(ID_MD5_CHECKSUM, Bytes(digest.begin(), digest.end() - 1)), EARLIER_RATE,
         false},
        {"MD5 in 17 bytes", sub_block(ID_MD5_CHECKSUM, digest + Bytes{0}), EARLIER_RATE, false},
        {"MD5 and rate", sub_block(ID_MD5_CHECKSUM, digest) + sub_block(ID_SAMPLE_RATE, {0x10, 0xB1, 0x02}),
         176400, true},
    };
    for (const Case &c : cases) {
        // Both kinds of block are tried, as these sub-blocks must be read whether or not the block
        // has audio.
        for (uint32_t block_samples : {0u, 10u}) {
            BlockFixture f(0, block_samples, c.body + bitstream);
            f.wpc.stored_sample_rate = EARLIER_RATE;
            EXPECT_EQ(unpack_init(&f.wpc), 1) << c.name;
            // The whole body and the bitstream are taken in every row, so a payload of the wrong
            // size is consumed and does not end the walk.
            EXPECT_EQ(f.taken(), 32 + c.body.size() + bitstream.size()) << c.name;
            EXPECT_EQ(f.wpc.stored_sample_rate, c.rate) << c.name;
            EXPECT_EQ(f.wpc.md5_read, c.md5 ? 1 : 0) << c.name;
            // Zero-filled first, so the comparison below also shows that the call leaves the
            // buffer alone when no MD5 is kept.
            unsigned char kept[MD5_SIZE] = {};
            EXPECT_EQ(WavpackGetMD5Sum(&f.wpc, kept), c.md5 ? 1 : 0) << c.name;
            EXPECT_EQ(Bytes(kept, kept + MD5_SIZE), c.md5 ? digest : Bytes(MD5_SIZE, 0)) << c.name;
        }
    }
}

// A later MD5 replaces the one kept; one of another size leaves it.
TEST(UnpackInit, LaterMd5ReplacesTheKeptOne)
{
    const Bytes first(MD5_SIZE, 0x11), second(MD5_SIZE, 0x22);
    const Bytes blocks[] = {sub_block(ID_MD5_CHECKSUM, first), sub_block(ID_MD5_CHECKSUM, second),
                            sub_block(ID_MD5_CHECKSUM, Bytes(8, 0x33))};
    const Bytes expected[] = {first, second, second};
    // All three blocks come from one input and one context, so what the first calls keep is still
    // there for the later ones.
    BlockFixture f(0, 0, blocks[0], blocks[1] + blocks[2]);
    for (size_t i = 0; i < 3; ++i) {
        // Each block has its own size, 18, 18 and 10 bytes, and the walk uses ckSize to stop
        // there; a size too large would let it run on into the next block's MD5.
        f.wpc.stream.header.ckSize = static_cast<uint32_t>(24 + blocks[i].size());
        ASSERT_EQ(unpack_init(&f.wpc), 1) << i;
        unsigned char kept[MD5_SIZE];
        ASSERT_EQ(WavpackGetMD5Sum(&f.wpc, kept), 1) << i;
        EXPECT_EQ(Bytes(kept, kept + MD5_SIZE), expected[i]) << i;
    }
}
