// The packing's fast paths against the plain byte loop, on random words of every width and on
// counts that leave every possible tail after the groups.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "packing.h"

namespace {

TEST(Packing, FastPathsMatchThePlainLoop)
{
    std::mt19937 random(20261224);
    for (int bytes = 1; bytes <= 4; ++bytes) {
        for (uint32_t count = 0; count <= 300; ++count) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, " << count << " words");
            std::vector<int32_t> words(count);
            for (int32_t &word : words)
                word = static_cast<int32_t>(random());
            // One spare byte on each side shows a write outside the packed range.
            std::vector<unsigned char> fast(count * 4 + 2, 0xA5), plain(count * 4 + 2, 0xA5);
            pack_output_samples(bytes, fast.data() + 1, words.data(), count);
            pack_output_samples_plain(bytes, plain.data() + 1, words.data(), count);
            ASSERT_EQ(fast, plain);
        }
    }
}

TEST(Packing, PlainLoopIsLittleEndianWithOneByteSamplesOffset)
{
    const int32_t words[2] = {-2, 0x12345678};
    const struct {
        int bytes;
        std::vector<unsigned char> expected;
    } cases[] = {
        {1, {0x7E, 0xF8}},
        {2, {0xFE, 0xFF, 0x78, 0x56}},
        {3, {0xFE, 0xFF, 0xFF, 0x78, 0x56, 0x34}},
        {4, {0xFE, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}},
        {5, {}},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> out(8, 0);
        pack_output_samples_plain(c.bytes, out.data(), words, 2);
        std::vector<unsigned char> expected = c.expected;
        expected.resize(8, 0);
        EXPECT_EQ(out, expected) << c.bytes << " bytes";
    }
}

} // namespace
