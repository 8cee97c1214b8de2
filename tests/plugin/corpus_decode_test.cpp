// Real files from other encoders, decoded through the plug-in as a host reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"
#include "streams.h"
#include "test_support.h"

namespace {

// The file decoded as a host reads it; a file that does not bind fails the test.
CodecRead decode(const std::vector<uint8_t> &file, unsigned long read_size)
{
    const CodecRead read = decode_through_codec(file, read_size);
    EXPECT_TRUE(read.bound) << "the file does not bind (SetInputStream failed)";
    return read;
}

} // namespace

TEST(CorpusDecode, OpenFilesDeliverTheirFramesChecksumErrorsAndDigest)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::vector<ManifestRow> rows = corpus_rows(true);
    ASSERT_FALSE(rows.empty()) << "the manifest lists no file that opens";
    for (const ManifestRow &row : rows) {
        SCOPED_TRACE(row.file);
        std::vector<uint8_t> file;
        ASSERT_TRUE(read_whole_file(row.path.c_str(), file));
        const CodecRead decoded = decode(file, 4096);
        EXPECT_EQ(decoded.pcm.size(), uint64_t{row.frames} * row.num_channels * row.bytes_per_sample);
        EXPECT_EQ(decoded.crc_errors, static_cast<int>(row.crc_errors));
        EXPECT_EQ(md5_hex(decoded.pcm.data(), decoded.pcm.size()), row.pcm_md5);
    }
}

// The bytes do not depend on how the host slices its reads, across chunks and blocks.
TEST(CorpusDecode, SameBytesWhateverTheReadSize)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    for (const ManifestRow &row : corpus_rows(true)) {
        SCOPED_TRACE(row.file);
        std::vector<uint8_t> file;
        ASSERT_TRUE(read_whole_file(row.path.c_str(), file));
        const CodecRead reference = decode(file, 4096);
        for (unsigned long read_size : {1ul, 3ul, 10ul, 1ul << 20}) {
            const CodecRead decoded = decode(file, read_size);
            EXPECT_TRUE(decoded.pcm == reference.pcm) << "read size " << read_size;
            EXPECT_EQ(decoded.crc_errors, reference.crc_errors) << "read size " << read_size;
        }
    }
}

// The digest the corpus checks rest on, against the RFC 1321 test suite.
TEST(CorpusDecode, Md5MatchesKnownDigests)
{
    struct Case {
        std::string text;
        const char *digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(md5_hex(c.text.data(), c.text.size()), c.digest) << '"' << c.text << '"';
}
