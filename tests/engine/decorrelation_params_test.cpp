// The decorrelation parameter readers: terms and deltas, weights, history samples; each
// fills the pass table from its end and rejects payloads that do not fit the passes.
#include <vector>

#include <gtest/gtest.h>

#include "wavpack.h"

namespace {

// A metadata record over a payload held by the caller; an empty payload is absent.
WavpackMetadata payload_of(std::vector<uint8_t> &bytes, int32_t id)
{
    return {static_cast<int32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data(),
            static_cast<uint8_t>(id)};
}

WavpackStream stream_with_terms(uint32_t flags, std::vector<int16_t> terms_last_first)
{
    WavpackStream wps{};
    wps.header.flags = flags;
    wps.header.version = 0x407;
    wps.num_terms = static_cast<int32_t>(terms_last_first.size());
    for (size_t i = 0; i < terms_last_first.size(); ++i)
        wps.decorr_passes[wps.num_terms - 1 - static_cast<int32_t>(i)].term = terms_last_first[i];
    return wps;
}

std::vector<uint8_t> samples_payload(std::vector<int32_t> logs)
{
    std::vector<uint8_t> bytes;
    for (int32_t v : logs) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    return bytes;
}

} // namespace

struct TermsCase {
    std::vector<uint8_t> payload;
    int result;
    int32_t num_terms;
    std::vector<int16_t> terms; // passes num_terms - 1 down to 0, as far as stored
    std::vector<int16_t> deltas;
};

TEST(DecorrTerms, ReadsFromTheTableEndAndRejectsInvalidTerms)
{
    const TermsCase cases[] = {
        {{0xB7, 0x22, 0x06}, 1, 3, {18, -3, 1}, {5, 1, 0}},
        {{0xB7, 0x1C}, 0, 2, {18, 23}, {5, 0}},
        {{0x05}, 0, 1, {0}, {0}},
        {{0x01}, 0, 1, {-4}, {0}},
        {{0x0E}, 0, 1, {9}, {0}},
        {{0x0D, 0x16, 0x17, 0xE2}, 1, 4, {8, 17, 18, -3}, {0, 0, 0, 7}},
        {{}, 1, 0, {}, {}},
    };
    for (const TermsCase &c : cases) {
        std::vector<uint8_t> bytes = c.payload;
        WavpackStream wps{};
        wps.num_terms = 9;
        WavpackMetadata wpmd = payload_of(bytes, ID_DECORR_TERMS);
        EXPECT_EQ(read_decorr_terms(&wps, &wpmd), c.result) << ::testing::PrintToString(c.payload);
        EXPECT_EQ(wps.num_terms, c.num_terms);
        for (size_t i = 0; i < c.terms.size(); ++i) {
            EXPECT_EQ(wps.decorr_passes[c.num_terms - 1 - static_cast<int>(i)].term, c.terms[i]) << i;
            EXPECT_EQ(wps.decorr_passes[c.num_terms - 1 - static_cast<int>(i)].delta, c.deltas[i]) << i;
        }
    }
}

// Seventeen bytes, and a zero size with ID_ODD_SIZE (length -1), change nothing.
TEST(DecorrTerms, RejectsLengthsOutsideTheTable)
{
    std::vector<uint8_t> seventeen(17, 0x06);
    for (WavpackMetadata wpmd :
         {payload_of(seventeen, ID_DECORR_TERMS), WavpackMetadata{-1, nullptr, ID_DECORR_TERMS},
          WavpackMetadata{2000, nullptr, ID_DECORR_TERMS}}) {
        WavpackStream wps{};
        wps.num_terms = 5;
        EXPECT_EQ(read_decorr_terms(&wps, &wpmd), 0) << wpmd.byte_length;
        EXPECT_EQ(wps.num_terms, 5);
        EXPECT_EQ(wps.decorr_passes[0].term, 0);
    }
}

TEST(DecorrWeights, RestoreWeight)
{
    const std::pair<int, int> cases[] = {{127, 1024}, {64, 516},     {1, 8},    {0, 0},
                                         {-1, -8},    {-128, -1024}, {100, 806}};
    for (auto [stored, weight] : cases)
        EXPECT_EQ(restore_weight(static_cast<signed char>(stored)), weight) << stored;
}

TEST(DecorrWeights, StereoPairsFromTheTableEnd)
{
    WavpackStream wps = stream_with_terms(0, {1, 2, 3});
    for (DecorrPass &dpp : wps.decorr_passes)
        dpp.weight_A = dpp.weight_B = 77;
    std::vector<uint8_t> bytes = {0x7F, 0x80, 0x40};
    WavpackMetadata wpmd = payload_of(bytes, ID_DECORR_WEIGHTS);
    EXPECT_EQ(read_decorr_weights(&wps, &wpmd), 1);
    EXPECT_EQ(wps.decorr_passes[2].weight_A, 1024);
    EXPECT_EQ(wps.decorr_passes[2].weight_B, -1024);
    for (int i : {0, 1})
        EXPECT_EQ(wps.decorr_passes[i].weight_A | wps.decorr_passes[i].weight_B, 0) << i;
    EXPECT_EQ(wps.decorr_passes[3].weight_A, 77) << "passes not in use are left alone";
}

TEST(DecorrWeights, MonoWeightsForMorePassesThanInUseAreRejected)
{
    WavpackStream wps = stream_with_terms(MONO_FLAG, {1, 2, 3});
    wps.decorr_passes[0].weight_A = 77;
    std::vector<uint8_t> bytes = {1, 2, 3, 4};
    WavpackMetadata wpmd = payload_of(bytes, ID_DECORR_WEIGHTS);
    EXPECT_EQ(read_decorr_weights(&wps, &wpmd), 0);
    EXPECT_EQ(wps.decorr_passes[0].weight_A, 77);

    bytes.pop_back();
    wpmd = payload_of(bytes, ID_DECORR_WEIGHTS);
    EXPECT_EQ(read_decorr_weights(&wps, &wpmd), 1);
    EXPECT_EQ(wps.decorr_passes[2].weight_A, 8);
    EXPECT_EQ(wps.decorr_passes[0].weight_A, 24);
}

struct SamplesCase {
    const char *name;
    uint32_t flags;
    uint16_t version;
    std::vector<int16_t> terms; // passes num_terms - 1 down to 0
    size_t payload_bytes;
    int result;
};

// The payload must end exactly where the last history it reaches ends.
TEST(DecorrSamples, PayloadLengthAgainstThePasses)
{
    const SamplesCase cases[] = {
        {"stereo -1 then 18, exact", 0, 0x407, {-1, 18}, 12, 1},
        {"stereo -1 then 18, short", 0, 0x407, {-1, 18}, 10, 0},
        {"stereo -1 then 18, left over", 0, 0x407, {-1, 18}, 14, 0},
        {"stereo, stops before pass 0", 0, 0x407, {-1, 18}, 4, 1},
        {"mono term 2", MONO_FLAG, 0x407, {2}, 4, 1},
        {"mono term -2 takes both channels", MONO_FLAG, 0x407, {-2}, 4, 1},
        {"stereo term 8", 0, 0x407, {8}, 32, 1},
        {"cleared passes take nothing", 0, 0x407, {0, 0}, 0, 1},
        {"empty", 0, 0x407, {3}, 0, 1},
        {"0x402 hybrid mono, prefix only", MONO_FLAG | HYBRID_FLAG, 0x402, {5, 5}, 2, 1},
        {"0x402 hybrid stereo, prefix then pass", HYBRID_FLAG, 0x402, {1}, 8, 1},
        {"0x402 hybrid, empty", MONO_FLAG | HYBRID_FLAG, 0x402, {1}, 0, 0},
        {"0x403 hybrid has no prefix", MONO_FLAG | HYBRID_FLAG, 0x403, {1}, 2, 1},
        {"0x402 lossless has no prefix", MONO_FLAG, 0x402, {1}, 2, 1},
    };
    for (const SamplesCase &c : cases) {
        WavpackStream wps = stream_with_terms(c.flags, c.terms);
        wps.header.version = c.version;
        std::vector<uint8_t> bytes(c.payload_bytes, 0x09);
        WavpackMetadata wpmd = payload_of(bytes, ID_DECORR_SAMPLES);
        EXPECT_EQ(read_decorr_samples(&wps, &wpmd), c.result) << c.name;
    }
}

TEST(DecorrSamples, ValuesGoToTheirPassesThroughExp2s)
{
    WavpackStream wps = stream_with_terms(0, {-1, 18, 2});
    for (DecorrPass &dpp : wps.decorr_passes)
        dpp.samples_A[7] = dpp.samples_B[7] = 99;
    std::vector<uint8_t> bytes = samples_payload({256, 512, 2304, 2560, -2304, 4000, 768, -256, 1024, 1280});
    WavpackMetadata wpmd = payload_of(bytes, ID_DECORR_SAMPLES);
    ASSERT_EQ(read_decorr_samples(&wps, &wpmd), 1);

    const DecorrPass *p = wps.decorr_passes;
    EXPECT_EQ(p[2].samples_A[0], exp2s(256));
    EXPECT_EQ(p[2].samples_B[0], exp2s(512));
    EXPECT_EQ(p[1].samples_A[0], exp2s(2304));
    EXPECT_EQ(p[1].samples_A[1], exp2s(2560));
    EXPECT_EQ(p[1].samples_B[0], exp2s(-2304));
    EXPECT_EQ(p[1].samples_B[1], exp2s(4000));
    EXPECT_EQ(p[0].samples_A[0], exp2s(768));
    EXPECT_EQ(p[0].samples_B[0], exp2s(-256));
    EXPECT_EQ(p[0].samples_A[1], exp2s(1024));
    EXPECT_EQ(p[0].samples_B[1], exp2s(1280));
    EXPECT_EQ(p[1].samples_A[7], 0) << "histories of passes in use are cleared first";
    EXPECT_EQ(p[3].samples_A[7], 99);

    // A shorter payload leaves the passes it does not reach empty.
    std::vector<uint8_t> first_pass(bytes.begin(), bytes.begin() + 4);
    wpmd = payload_of(first_pass, ID_DECORR_SAMPLES);
    ASSERT_EQ(read_decorr_samples(&wps, &wpmd), 1);
    EXPECT_EQ(p[2].samples_A[0], exp2s(256));
    EXPECT_EQ(p[1].samples_A[0], 0);
    EXPECT_EQ(p[0].samples_B[1], 0);
}

// Too large to be held in memory while a pass is in use: rejected without being read.
TEST(DecorrSamples, AbsentLargePayloadIsRejected)
{
    WavpackStream wps = stream_with_terms(0, {2});
    WavpackMetadata wpmd{1030, nullptr, ID_DECORR_SAMPLES};
    EXPECT_EQ(read_decorr_samples(&wps, &wpmd), 0);
    wpmd.byte_length = -1;
    EXPECT_EQ(read_decorr_samples(&wps, &wpmd), 0);
}
