// Frame delivery on the engine's own context: the frame width fixed at open bounds every write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streams.h"
#include "wavpack.h"

namespace {

// One mono 16-bit block of 4 silent frames: a zero run of 4 (bits 1 1 1 0 0 0).
const std::vector<uint8_t> four_silent_frames = {
    'w',  'v',  'p',  'k',  0x1C, 0x00, 0x00, 0x00, 0x07, 0x04, 0x00,
    0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
    0x00, 0x00, 0x05, 0x18, 0x80, 0x04, 0xAF, 0xFF, 0xFF, 0xFF, ID_WV_BITSTREAM,
    0x01, 0x07, 0x00,
};

} // namespace

TEST(EngineDelivery, FrameWidthOfZeroDeliversNothing)
{
    TalvernMemoryStream input(four_silent_frames);
    char error[ERROR_MESSAGE_SIZE];
    WavpackContext *wpc = WavpackOpenFileInput(&input, error);
    ASSERT_NE(wpc, nullptr) << error;
    ASSERT_EQ(wpc->frame_width, 1);

    wpc->frame_width = 0;
    int32_t buffer[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    const unsigned long reads = input.read_calls();
    EXPECT_EQ(WavpackUnpackSamples(wpc, buffer, 8), 0u);
    EXPECT_EQ(input.read_calls(), reads);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(WavpackGetSampleIndex(wpc), 0u);

    wpc->frame_width = 1;
    EXPECT_EQ(WavpackUnpackSamples(wpc, buffer, 8), 4u);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[4], 7);
    EXPECT_EQ(WavpackGetNumErrors(wpc), 0);
}

// Between blocks the search passes over at most 1 MiB. A block behind exactly that much junk
// is delivered; behind more, delivery ends for good with the block before it, whether the
// search gave up in the call that ended that block or in a call of its own.
TEST(EngineDelivery, JunkBetweenBlocksUpTo1MiB)
{
    std::vector<uint8_t> first = four_silent_frames;
    std::fill(first.begin() + 12, first.begin() + 16, 0xFF); // total_samples not given
    std::vector<uint8_t> second = first;
    second[16] = 4; // block_index
    struct Case {
        size_t junk;
        uint32_t first_request;
        uint32_t frames;
    };
    for (Case c : {Case{1048576, 4, 8}, Case{1048576, 16, 8}, Case{1048676, 4, 4}, Case{1048676, 16, 4}}) {
        std::vector<uint8_t> bytes = first;
        bytes.insert(bytes.end(), c.junk, 'x');
        bytes.insert(bytes.end(), second.begin(), second.end());
        TalvernMemoryStream input(std::move(bytes));
        char error[ERROR_MESSAGE_SIZE];
        WavpackContext *wpc = WavpackOpenFileInput(&input, error);
        ASSERT_NE(wpc, nullptr) << error;
        int32_t buffer[16];
        uint32_t frames = WavpackUnpackSamples(wpc, buffer, c.first_request);
        for (uint32_t n; (n = WavpackUnpackSamples(wpc, buffer, 16)) > 0;)
            frames += n;
        EXPECT_EQ(frames, c.frames) << c.junk << " bytes of junk, first request " << c.first_request;
        const unsigned long long position = input.GetPosition();
        EXPECT_EQ(WavpackUnpackSamples(wpc, buffer, 16), 0u) << c.junk << " bytes of junk";
        EXPECT_EQ(input.GetPosition(), position) << "a call after the end reads nothing";
        EXPECT_EQ(WavpackGetNumErrors(wpc), 0);
    }
}

// Requests decoded at once end where the requests one by one end: a request that the headers'
// total ends exactly is whole, so the next request goes on to the blocks after it, reading the
// same input.
TEST(EngineDelivery, RequestsAtOnceGoOnPastATotalThatEndsARequest)
{
    std::vector<uint8_t> second = four_silent_frames;
    second[16] = 4;                                  // block_index
    std::vector<uint8_t> bytes = four_silent_frames; // total_samples 4
    bytes.insert(bytes.end(), 100, 'x');
    bytes.insert(bytes.end(), second.begin(), second.end());
    for (uint32_t request : {2u, 4u, 3u}) {
        SCOPED_TRACE("requests of " + std::to_string(request) + " frames");
        char error[ERROR_MESSAGE_SIZE];
        int32_t buffer[24];
        TalvernMemoryStream one_by_one(bytes);
        WavpackContext *wpc = WavpackOpenFileInput(&one_by_one, error);
        ASSERT_NE(wpc, nullptr) << error;
        uint32_t frames = 0;
        for (int r = 0; r < 3; ++r) {
            const uint32_t n = WavpackUnpackSamples(wpc, buffer, request);
            frames += n;
            if (n < request)
                break;
        }
        TalvernMemoryStream at_once(bytes);
        wpc = WavpackOpenFileInput(&at_once, error);
        ASSERT_NE(wpc, nullptr) << error;
        EXPECT_EQ(WavpackUnpackRequests(wpc, buffer, request, 3), frames);
        EXPECT_EQ(at_once.GetPosition(), one_by_one.GetPosition());
    }
}
