// The decorrelation passes against the plain model that keeps every output of the pass in a
// list (tests/support/engine/decorrelation_model.h), and the fused variants against the plain
// passes, whole records compared.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "decorrelation_model.h"
#include "state_diff.h"
#include "wavpack.h"

namespace {

constexpr int all_terms[] = {-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 17, 18};

// Values small, near the 16-bit edges, beyond them, and anywhere in 32 bits.
int32_t random_value(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0:
        return static_cast<int32_t>(rng() % 201) - 100;
    case 1:
        return static_cast<int32_t>(rng() % 8) + (rng() % 2 ? 32764 : -32772);
    case 2:
        return static_cast<int32_t>(rng() % 200001) - 100000;
    default:
        return static_cast<int32_t>(rng());
    }
}

// Weights within the range the reader produces, or at the 16-bit edge so that they leave it.
int16_t random_weight(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0:
        return static_cast<int16_t>(rng() % 2 ? 32767 - rng() % 8 : -32768 + rng() % 8);
    default:
        return static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
    }
}

DecorrPass random_record(std::mt19937 &rng, int term)
{
    DecorrPass p{};
    p.term = static_cast<int16_t>(term);
    p.delta = static_cast<int16_t>(rng() % 8);
    p.weight_A = random_weight(rng);
    p.weight_B = random_weight(rng);
    for (int j = 0; j < MAX_TERM; j++) {
        p.samples_A[j] = random_value(rng);
        p.samples_B[j] = random_value(rng);
    }
    return p;
}

void run_routine(Routine routine, DecorrPass *p, int32_t *buffer, int count)
{
    switch (routine) {
    case Routine::stereo:
        decorr_pass_stereo(p, buffer, count);
        break;
    case Routine::stereo_cont:
        decorr_pass_stereo_cont(p, buffer, count);
        break;
    case Routine::mono:
        decorr_pass_mono(p, buffer, count);
        break;
    }
}

TEST(DecorrelationTest, EveryTermOfEveryRoutineMatchesTheModel)
{
    std::mt19937 rng(20240611);
    for (Routine routine : {Routine::stereo, Routine::stereo_cont, Routine::mono}) {
        for (int term : all_terms) {
            for (int count : {0, 1, 3, 8, 13, 64}) {
                for (int trial = 0; trial < 6; trial++) {
                    SCOPED_TRACE(std::string(routine_name(routine)) + " term " + std::to_string(term) +
                                 " count " + std::to_string(count) + " trial " + std::to_string(trial));
                    const int channels = routine == Routine::mono ? 1 : 2;
                    const size_t first = routine == Routine::stereo_cont ? 16 : 0;
                    std::vector<int32_t> values(first + size_t(count) * channels);
                    for (auto &v : values)
                        v = random_value(rng);

                    PassListModel model{random_record(rng, term), {}, {}};
                    DecorrPass record = model.record;
                    std::vector<int32_t> got = values;
                    run_routine(routine, &record, got.data() + first, count);
                    run_model(model, values, first, count, routine);

                    ASSERT_EQ(buffer_difference(got, values), "");
                    ASSERT_EQ(record_difference(record, model.record), "");
                }
            }
        }
    }
}

// The first 8 frames through the full pass and the rest through the continuation give what one
// full pass gives, while the weights stay within 16 bits (always, for weights within ±1024 and
// 8 frames). Term 0 reads x(f - 0) in the continuation, so it agrees only as a cleared record.
TEST(DecorrelationTest, FullPassOverEightFramesThenContinuationEqualsOneFullPass)
{
    std::mt19937 rng(7);
    for (int term : all_terms) {
        for (int count : {16, 17, 23, 100}) {
            SCOPED_TRACE("term " + std::to_string(term) + " count " + std::to_string(count));
            DecorrPass whole = random_record(rng, term);
            whole.weight_A = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
            whole.weight_B = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
            if (term == 0)
                whole.weight_A = whole.weight_B = whole.delta = 0;
            DecorrPass split = whole;
            std::vector<int32_t> one(size_t(count) * 2);
            for (auto &v : one)
                v = random_value(rng);
            std::vector<int32_t> two = one;

            decorr_pass_stereo(&whole, one.data(), count);
            decorr_pass_stereo(&split, two.data(), 8);
            decorr_pass_stereo_cont(&split, two.data() + 16, count - 8);

            ASSERT_EQ(buffer_difference(two, one), "");
            ASSERT_EQ(record_difference(split, whole), "");
        }
    }
}

// The prediction of one mono sample with term 1: its source is the newest history sample.
TEST(DecorrelationTest, PredictionAtTheSixteenBitEdge)
{
    struct Case {
        int16_t weight;
        int32_t source;
        int32_t prediction;
    };
    const Case cases[] = {
        {1024, 32767, 32767},          // plain product
        {1024, -32768, -32768},        //
        {1024, 32768, 32768},          // split form, equal to the plain one here
        {1024, -32769, -32769},        //
        {-1024, 32768, -32768},        //
        {1000, 2000000, 1953125},      // 2e9 / 1024, rounded
        {-777, -1234567, 936776},      // 959258559 / 1024, rounded
        {2000, 0x40000000, -50331648}, // its 32-bit product wraps
        {32767, 65538, 2097152},       // the product fits, adding 512 would not
        {-32768, 65536, -2097152},     // a product of exactly -2^31
        {1, 1, 0},                     // (1 + 512) >> 10
        {512, 1, 1},                   // (512 + 512) >> 10
        {-512, 1, 0},                  // (-512 + 512) >> 10
        {-513, 1, -1},                 // rounds toward minus infinity
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("weight " + std::to_string(c.weight) + " source " + std::to_string(c.source));
        DecorrPass p{};
        p.term = 1;
        p.weight_A = c.weight;
        p.samples_A[0] = c.source;
        int32_t value = 0;
        decorr_pass_mono(&p, &value, 1);
        EXPECT_EQ(value, c.prediction);
    }
}

// One frame whose left channel has the given source and residual; the right channel is silent.
TEST(DecorrelationTest, WeightAdaptation)
{
    struct Case {
        int16_t term;
        int16_t weight;
        int16_t delta;
        int32_t source;
        int32_t residual;
        int16_t adapted;
    };
    const Case cases[] = {
        {-3, 1020, 7, 5, 3, 1024},    // negative terms stop at +1024 ...
        {-3, 1024, 7, 5, 3, 1024},    //
        {-3, -1024, 7, 5, -3, -1024}, // ... and at -1024
        {-3, -1020, 7, -5, 3, -1024}, //
        {-3, 100, 7, 0, 3, 100},      // a zero source leaves the weight
        {-3, 100, 7, 5, 0, 100},      // so does a zero residual
        {1, 1024, 5, 5, 3, 1029},     // positive terms are not limited
        {1, 1024, 5, -5, 3, 1019},    //
        {1, 32767, 1, 5, 3, -32768},  // stored as its low 16 bits
        {17, 100, 7, 0, 3, 100},      //
        {1, 100, 7, 5, 0, 100},       //
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("term " + std::to_string(c.term) + " weight " + std::to_string(c.weight));
        DecorrPass p{};
        p.term = c.term;
        p.delta = c.delta;
        p.weight_A = c.weight;
        p.samples_A[0] = c.source;
        p.samples_A[1] = c.term == 17 ? c.source : 0; // term 17 extrapolates 2 a - a = a
        int32_t frame[2] = {c.residual, 0};
        if (c.term < 0)
            decorr_pass_stereo(&p, frame, 1);
        else
            decorr_pass_mono(&p, frame, 1);
        EXPECT_EQ(p.weight_A, c.adapted);
    }
}

// A working weight beyond 16 bits keeps its full value within the call.
TEST(DecorrelationTest, WorkingWeightKeepsItsValueBeyondSixteenBits)
{
    DecorrPass p{};
    p.term = 1;
    p.delta = 1;
    p.weight_A = 32767;
    p.samples_A[0] = 1024;
    int32_t values[2] = {1, 1};
    decorr_pass_mono(&p, values, 2);
    // 32767 × 1024 / 1024 + 1, then 32768 × 32768 / 1024 + 1 with the weight at 32768, not -32768.
    EXPECT_EQ(values[0], 32768);
    EXPECT_EQ(values[1], 1048577);
    EXPECT_EQ(p.weight_A, -32767);
}

TEST(DecorrelationTest, NegativeTermOfMonoBlockActsAsEightPlusTerm)
{
    std::mt19937 rng(99);
    for (int term : {-1, -2, -3}) {
        SCOPED_TRACE(term);
        DecorrPass negative = random_record(rng, term);
        DecorrPass positive = negative;
        positive.term = static_cast<int16_t>(8 + term);
        std::vector<int32_t> a(21), b;
        for (auto &v : a)
            v = random_value(rng);
        b = a;
        decorr_pass_mono(&negative, a.data(), 21);
        decorr_pass_mono(&positive, b.data(), 21);
        positive.term = negative.term;
        EXPECT_EQ(a, b);
        EXPECT_EQ(record_difference(negative, positive), "");
    }
}

TEST(DecorrelationTest, ClearedRecordLeavesValuesUnchanged)
{
    std::mt19937 rng(5);
    std::vector<int32_t> values(2 * 40);
    for (auto &v : values)
        v = random_value(rng);
    for (Routine routine : {Routine::stereo, Routine::stereo_cont, Routine::mono}) {
        SCOPED_TRACE(routine_name(routine));
        DecorrPass p{};
        std::vector<int32_t> got = values;
        run_routine(routine, &p, got.data() + 16, 32);
        EXPECT_EQ(got, values);
        EXPECT_EQ(p.weight_A, 0);
        EXPECT_EQ(p.weight_B, 0);
    }
}

// ---------------------------------------------------------------------------------------
// The variants against the plain passes, called as block unpacking calls them.

// Residuals as the passes meet them for each width: quiet ones keep the outputs small, so the
// vector passes run; loud ones at full scale make the guard take the exact passes.
enum class Width { bits16, bits24, bits32, float32 };

const char *width_name(Width width)
{
    switch (width) {
    case Width::bits16:
        return "16-bit";
    case Width::bits24:
        return "24-bit";
    case Width::bits32:
        return "32-bit";
    case Width::float32:
        return "float";
    }
    return "";
}

int32_t random_residual(std::mt19937 &rng, Width width, bool loud)
{
    if (!loud)
        return static_cast<int32_t>(rng() % 201) - 100;
    switch (width) {
    case Width::bits16:
        return static_cast<int32_t>(rng() % 65536) - 32768;
    case Width::bits24:
        return static_cast<int32_t>(rng() % (1u << 24)) - (1 << 23);
    case Width::bits32:
        return static_cast<int32_t>(rng());
    case Width::float32:
        // A float stream's integers: 24-bit mantissas with the hidden bit, either sign.
        return static_cast<int32_t>((rng() % (1u << 23)) | (1u << 23)) * (rng() % 2 ? 1 : -1);
    }
    return 0;
}

constexpr int variant_terms[] = {-3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 8, 17, 18};

// History of the stream's width, or none.
void give_history(std::mt19937 &rng, DecorrPass &p, Width width, bool mono)
{
    for (int j = 0; j < MAX_TERM; j++) {
        p.samples_A[j] = random_residual(rng, width, true);
        p.samples_B[j] = mono ? 0 : random_residual(rng, width, true);
    }
    if (rng() % 2) {
        for (int j = 0; j < MAX_TERM; j++)
            p.samples_A[j] = p.samples_B[j] = 0;
    }
}

// Records of the given terms with any delta the reader gives (0..7), weights within the
// reader's range or at the 16-bit edges.
std::vector<DecorrPass> passes_of(std::mt19937 &rng, Width width, bool mono, const std::vector<int> &terms)
{
    std::vector<DecorrPass> passes;
    for (int term : terms) {
        DecorrPass p = random_record(rng, term);
        give_history(rng, p, width, mono);
        passes.push_back(p);
    }
    return passes;
}

// A block's passes: 1 to 16 of any term, now and then a cleared record (term 0).
std::vector<DecorrPass> random_passes(std::mt19937 &rng, Width width, bool mono)
{
    std::vector<DecorrPass> passes(1 + rng() % MAX_NTERMS);
    for (DecorrPass &p : passes) {
        p = random_record(rng, variant_terms[rng() % std::size(variant_terms)]);
        if (rng() % 40 == 0)
            p = DecorrPass{}; // a cleared record, term 0
        give_history(rng, p, width, mono);
    }
    return passes;
}

TEST(DecorrelationVariantTest, EveryVariantMatchesThePlainPassesForEveryTermDeltaAndWidth)
{
    std::mt19937 rng(160);
    const int counts[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 100, 128, 129, 300};
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported()) {
            std::printf("variant %s: not supported by this processor, not compared\n", variant.name);
            continue;
        }
        for (Width width : {Width::bits16, Width::bits24, Width::bits32, Width::float32}) {
            for (bool mono : {false, true}) {
                for (int trial = 0; trial < 60; trial++) {
                    const int count = counts[trial % std::size(counts)];
                    const bool loud = trial % 3 == 0;
                    SCOPED_TRACE(std::string(variant.name) + " " + width_name(width) +
                                 (mono ? " mono" : " stereo") + " count " + std::to_string(count) +
                                 " trial " + std::to_string(trial));
                    std::vector<DecorrPass> want = random_passes(rng, width, mono), got = want;
                    const int32_t n = static_cast<int32_t>(want.size());
                    // Two calls, so that the second continues from the records the first left.
                    for (int call = 0; call < 2; call++) {
                        std::vector<int32_t> values(size_t(count) * (mono ? 1 : 2));
                        for (auto &v : values)
                            v = random_residual(rng, width, loud);
                        std::vector<int32_t> result = values;
                        if (mono) {
                            decorr_mono_passes_scalar(want.data(), n, values.data(), count);
                            variant.mono(got.data(), n, result.data(), count);
                        } else {
                            decorr_stereo_passes_scalar(want.data(), n, values.data(), count);
                            variant.stereo(got.data(), n, result.data(), count);
                        }
                        ASSERT_EQ(buffer_difference(result, values), "") << "call " << call;
                        ASSERT_EQ(passes_difference(got, want), "") << "call " << call;
                    }
                }
            }
        }
    }
}

// One call of the plain passes and of a variant over the same residuals, each from its own records:
// the first difference in the outputs or the records, or "" for none.
std::string stereo_call_difference(const DecorrVariant &variant, std::vector<DecorrPass> &want,
                                   std::vector<DecorrPass> &got, std::vector<int32_t> values)
{
    const int32_t n = static_cast<int32_t>(want.size()), count = static_cast<int32_t>(values.size() / 2);
    std::vector<int32_t> result = values;
    decorr_stereo_passes_scalar(want.data(), n, values.data(), count);
    variant.stereo(got.data(), n, result.data(), count);
    const std::string outputs = buffer_difference(result, values);
    return outputs.empty() ? passes_difference(got, want) : outputs;
}

// The lists encoders write (applied order) and the benchmark's, some with routines of their own,
// and lists one pass off each, for every width, quiet and loud, over calls of any length; in the second call
// a residual beyond every bound trips the guard in the middle of it.
std::vector<std::vector<int>> lists_encoders_write()
{
    return {{3, 17, 2, 18, 18},
            {-2, 3, 2, 18, 18},
            {5, 18, 4, 2, 3, -2, 2, 17, 18, 18},
            {2, 4, 7, 8, 18, 6, 3, 2, 4, 5, 1, 4, 2, 3, 18, 1},
            {18, 17},
            {-3, -2, -1, 17, 18, 1, 4, 5, 6, 7, 8, 2, 3, 17, 18, 18}};
}

// The list, then the list without its last pass, with one more, with its last term changed, and
// with its first or middle term changed to a cross term (or from one). A block has at most
// MAX_NTERMS passes: a list of as many gets none more.
std::vector<std::vector<int>> lists_near(const std::vector<int> &list)
{
    const std::vector<int> shorter(list.begin(), list.end() - 1);
    std::vector<int> longer = list, last = list, first = list, middle = list;
    if (longer.size() < MAX_NTERMS)
        longer.push_back(18);
    last.back() = last.back() == 17 ? 18 : 17;
    first.front() = first.front() < 0 ? 3 : -2;
    int &centre = middle[middle.size() / 2];
    centre = centre < 0 ? 3 : -2;
    return {list, shorter, longer, last, first, middle};
}

TEST(DecorrelationVariantTest, TermListsEncodersWriteAndListsNearThemMatchThePlainPasses)
{
    std::mt19937 rng(31718);
    std::vector<std::vector<int>> lists;
    for (const std::vector<int> &list : lists_encoders_write())
        for (const std::vector<int> &near : lists_near(list))
            lists.push_back(near);
    const int counts[] = {1, 2, 7, 8, 9, 16, 17, 24, 100, 128, 129, 300};
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (Width width : {Width::bits16, Width::bits24, Width::bits32, Width::float32}) {
            for (size_t trial = 0; trial < 3 * lists.size(); trial++) {
                const std::vector<int> &terms = lists[trial % lists.size()];
                const int count = counts[trial % std::size(counts)];
                const bool loud = trial % 4 == 0;
                SCOPED_TRACE(std::string(variant.name) + " " + width_name(width) + " list " +
                             std::to_string(trial % lists.size()) + " count " + std::to_string(count) +
                             " trial " + std::to_string(trial));
                std::vector<DecorrPass> want = passes_of(rng, width, false, terms), got = want;
                for (int call = 0; call < 3; call++) {
                    std::vector<int32_t> values(size_t(count) * 2);
                    for (auto &v : values)
                        v = random_residual(rng, width, loud);
                    if (call == 1 && count > 50)
                        values[size_t(count)] = 0x3FFFFFFF; // beyond every bound: the guard trips
                    ASSERT_EQ(stereo_call_difference(variant, want, got, values), "") << "call " << call;
                }
            }
        }
    }
}

// Quiet blocks whose weights start as blocks start them (within ±1024), which the vector lanes take
// from the first frame: lists of 1 to 16 passes of any term (so with the wavefront's groups of 8 full,
// split and one pass over, terms -1..-3 anywhere, and in the first trials -1 and -2 at the last pass
// of the first group and the first of the second), in calls of 1 to 128 frames and calls over several
// of the wavefront's stretches, three calls in a row; in every other trial one residual of the second
// call, at any frame, is loud enough to trip one guard or another, from just past the bounds of 16-bit
// streams to beyond every bound.
TEST(DecorrelationVariantTest, QuietCallsOfEveryLengthAndListMatchThePlainPasses)
{
    constexpr int32_t WAVE_GROUP_TEST = 8; // passes in one register of the avx512 variant
    std::mt19937 rng(51216);
    std::vector<int> counts;
    for (int count = 1; count <= 128; count++)
        counts.push_back(count);
    for (int count : {300, 511, 512, 513, 1030, 1600, 2047, 2048, 2049, 4500})
        counts.push_back(count);
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (int32_t n = 1; n <= MAX_NTERMS; n++) {
            for (size_t trial = 0; trial < 24; trial++) {
                const int count = counts[(size_t(n) * 7 + trial * 13) % counts.size()];
                const int32_t spikes[] = {0x3FFFFFFF, -(1 << 20), 1 << 18, -(1 << 17), 60000, -45000};
                const bool spike = trial % 2 == 1;
                SCOPED_TRACE(std::string(variant.name) + " passes " + std::to_string(n) + " count " +
                             std::to_string(count) + " trial " + std::to_string(trial));
                std::vector<DecorrPass> want;
                for (int32_t i = 0; i < n; i++) {
                    DecorrPass p = random_record(rng, variant_terms[rng() % std::size(variant_terms)]);
                    p.weight_A = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
                    p.weight_B = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
                    for (int j = 0; j < MAX_TERM; j++) {
                        p.samples_A[j] = random_residual(rng, Width::bits16, false);
                        p.samples_B[j] = random_residual(rng, Width::bits16, false);
                    }
                    want.push_back(p);
                }
                if (trial < 2 && n >= WAVE_GROUP_TEST)
                    want[WAVE_GROUP_TEST - 1].term = static_cast<int16_t>(trial == 0 ? -1 : -2);
                if (trial < 2 && n > WAVE_GROUP_TEST)
                    want[WAVE_GROUP_TEST].term = static_cast<int16_t>(trial == 0 ? -2 : -1);
                std::vector<DecorrPass> got = want;
                for (int call = 0; call < 3; call++) {
                    std::vector<int32_t> values(size_t(count) * 2);
                    for (auto &v : values)
                        v = random_residual(rng, Width::bits16, false);
                    if (call == 1 && spike)
                        values[rng() % values.size()] = spikes[(trial / 2) % std::size(spikes)];
                    ASSERT_EQ(stereo_call_difference(variant, want, got, values), "") << "call " << call;
                }
            }
        }
    }
}

// Calls longer than the wavefront's stretches of 2048 frames whose residuals turn loud in one
// stretch: in the first (the whole call is redone elsewhere), in a later one (that stretch and the
// rest are), just past a stretch's start, at a call's last frame, or nowhere (frame 6000 lies past
// the call).
TEST(DecorrelationVariantTest, LoudFrameInAnyStretchOfALongCallGivesThePlainResult)
{
    struct Case {
        int32_t frame;
        int32_t residual;
    };
    const Case cases[] = {{100, 0x3FFFFFFF}, {3000, 0x3FFFFFFF}, {2048, -(1 << 20)},
                          {4100, 1 << 18},   {4999, 60000},      {6000, -45000}};
    const std::vector<std::vector<int>> lists = {{3, 17, 2, 18, 18},
                                                 {-3, -2, -1, 17, 18, 1, 4, 5, 6, 7, 8, 2, 3, 17, 18, 18}};
    constexpr int count = 5000;
    std::mt19937 rng(2048);
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (const std::vector<int> &terms : lists) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(variant.name) + " passes " + std::to_string(terms.size()) +
                             " frame " + std::to_string(c.frame) + " residual " + std::to_string(c.residual));
                std::vector<DecorrPass> want;
                for (int term : terms) {
                    DecorrPass p{};
                    p.term = static_cast<int16_t>(term);
                    // Weights that keep the outputs quiet over the whole call.
                    p.delta = 1;
                    p.weight_A = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
                    p.weight_B = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
                    want.push_back(p);
                }
                std::vector<DecorrPass> got = want;
                for (int call = 0; call < 2; call++) {
                    std::vector<int32_t> values(2 * size_t(count));
                    for (auto &v : values)
                        v = random_residual(rng, Width::bits16, false);
                    if (call == 0 && c.frame < count)
                        values[2 * size_t(c.frame) + 1] = c.residual;
                    ASSERT_EQ(stereo_call_difference(variant, want, got, values), "") << "call " << call;
                }
            }
        }
    }
}

// Quiet 16-bit audio whose residuals turn loud at one frame of a long call, with the largest
// weights and deltas: the guard trips in the middle of the call, and later calls start from the
// history the loud stretch left.
TEST(DecorrelationVariantTest, GuardTrippedMidCallAndLargestWeightsGiveThePlainResult)
{
    std::mt19937 rng(1616);
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (int32_t spike : {32767, -32768, 1 << 23, -(1 << 23), INT32_MAX, INT32_MIN}) {
            for (int16_t weight : {int16_t{1024}, int16_t{-1024}, int16_t{32767}, int16_t{-32768}}) {
                SCOPED_TRACE(std::string(variant.name) + " spike " + std::to_string(spike) + " weight " +
                             std::to_string(weight));
                std::vector<DecorrPass> want;
                for (int term : {18, 18, 2, 17, 3, -1, 8, -3}) {
                    DecorrPass p{};
                    p.term = static_cast<int16_t>(term);
                    p.delta = 7;
                    p.weight_A = weight;
                    p.weight_B = static_cast<int16_t>(-weight);
                    want.push_back(p);
                }
                std::vector<DecorrPass> got = want;
                for (int call = 0; call < 3; call++) {
                    std::vector<int32_t> values(2 * 500);
                    for (auto &v : values)
                        v = static_cast<int32_t>(rng() % 17) - 8;
                    if (call == 0)
                        values[2 * 333 + 1] = spike;
                    ASSERT_EQ(stereo_call_difference(variant, want, got, values), "") << "call " << call;
                }
            }
        }
    }
}

// Products that the guard must keep away from the vector lanes though no output shows them:
// 4 x 2^30 wraps to 0 in 32 bits, so the outputs would stay small; and a weight just past 2^15
// wraps the low half of the split product of 0x1FFFF, while its true product (what 64-bit
// lanes give) is still moderate.
TEST(DecorrelationVariantTest, ProductsBeyondTheGuardGiveThePlainResult)
{
    struct Case {
        int term;
        int16_t weight;
        int16_t delta;
        int32_t history;
        int32_t residual;
        int count;
    };
    const Case cases[] = {
        {1, 4, 0, 1 << 30, 3, 40},       {8, 4, 0, 1 << 30, 3, 40},  {17, 4, 0, 1 << 29, 3, 40},
        {18, 4, 0, 1 << 30, 3, 40},      {-3, 4, 0, 1 << 30, 3, 40}, {8, 32767, 7, 0x1FFFF, 1, 8},
        {8, 32767, 7, -0x1FFFF, -1, 12},
    };
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(variant.name) + " term " + std::to_string(c.term) + " weight " +
                         std::to_string(c.weight));
            DecorrPass p{};
            p.term = static_cast<int16_t>(c.term);
            p.delta = c.delta;
            p.weight_A = p.weight_B = c.weight;
            for (int j = 0; j < MAX_TERM; j++)
                p.samples_A[j] = p.samples_B[j] = c.history;
            DecorrPass want = p, got = p;
            std::vector<int32_t> values(2 * size_t(c.count), c.residual), result = values;
            decorr_stereo_passes_scalar(&want, 1, values.data(), c.count);
            variant.stereo(&got, 1, result.data(), c.count);
            ASSERT_EQ(buffer_difference(result, values), "");
            ASSERT_EQ(record_difference(got, want), "");
        }
    }
}

// Residuals for one channel of a lag-8 pass, weight `weight` and delta 7, whose only history is
// `oldest` (±1, what it reads at frame 0): at frame 0 the output grows the weight past 16 bits; at
// frame 8, which reads that output, the residual cancels the prediction of the weight cut to 16 bits,
// so that every later output is 0. The other frames read outputs of 0.
std::vector<int32_t> residuals_past_the_cut(int32_t weight, int32_t oldest, int count)
{
    std::vector<int32_t> residuals(static_cast<size_t>(count));
    const int32_t first = (weight * oldest + 512) >> 10;
    residuals[0] = first > 0 ? 1 : -1;
    const int32_t output = first + residuals[0];
    weight += (oldest > 0) == (residuals[0] > 0) ? 7 : -7;
    residuals[8] = -((static_cast<int16_t>(weight) * output + 512) >> 10);
    return residuals;
}

// A call of 16 frames or more cuts each pass's weights to 16 bits after its 8th frame, which the
// wavefront does at a different step for each pass and skew. One pass at a time, at any place in
// lists the wavefront takes (one register of passes and two), is term 8 with weights at the 16-bit
// edges that leave them at frame 0; the others pass their residuals on unchanged (weight and delta
// 0). The outputs stay quiet only with the cut in place, over calls of any length.
TEST(DecorrelationVariantTest, WeightsLeavingSixteenBitsAreCutAfterTheEighthFrameAtEveryPass)
{
    const std::vector<std::vector<int>> lists = {
        {3, 17, 2, 18, 18}, {18, 17}, {18, 18, 17, 3, 2, 8, 7, 6, 5, 4, 1, 18, 17, 2, 3, 17}};
    std::mt19937 rng(32767);
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (const std::vector<int> &terms : lists) {
            for (size_t edge = 0; edge < terms.size(); edge++) {
                for (int count : {16, 17, 23, 64, 100, 2100}) {
                    SCOPED_TRACE(std::string(variant.name) + " passes " + std::to_string(terms.size()) +
                                 " edge pass " + std::to_string(edge) + " count " + std::to_string(count));
                    std::vector<DecorrPass> want;
                    for (int term : terms) {
                        DecorrPass p{};
                        p.term = static_cast<int16_t>(term);
                        want.push_back(p);
                    }
                    DecorrPass &p = want[edge];
                    p.term = 8;
                    p.delta = 7;
                    p.weight_A = static_cast<int16_t>(32767 - rng() % 7);
                    p.weight_B = static_cast<int16_t>(-32768 + rng() % 7);
                    p.samples_A[0] = rng() % 2 ? 1 : -1;
                    p.samples_B[0] = rng() % 2 ? 1 : -1;
                    const std::vector<int32_t> left =
                                                   residuals_past_the_cut(p.weight_A, p.samples_A[0], count),
                                               right =
                                                   residuals_past_the_cut(p.weight_B, p.samples_B[0], count);
                    std::vector<int32_t> values(2 * size_t(count));
                    for (size_t f = 0; f < size_t(count); f++) {
                        values[2 * f] = left[f];
                        values[2 * f + 1] = right[f];
                    }
                    std::vector<DecorrPass> got = want;
                    std::vector<int32_t> outputs = values;
                    decorr_stereo_passes_scalar(std::vector<DecorrPass>(want).data(),
                                                static_cast<int32_t>(want.size()), outputs.data(), count);
                    for (size_t i = 16; i < outputs.size(); i++)
                        ASSERT_EQ(outputs[i], 0) << "the residuals miss the cut weights at " << i;
                    ASSERT_EQ(stereo_call_difference(variant, want, got, values), "");
                }
            }
        }
    }
}

// Terms -1..-3 whose weights start within ±1024 take the weight step as a clamp; at the edge of
// the range, just beyond it and with a negative delta (which the reader never gives) they must
// step as the plain passes do.
TEST(DecorrelationVariantTest, CrossTermWeightsAtAndBeyondTheLimitGiveThePlainResult)
{
    struct Case {
        int16_t weight_A, weight_B, delta;
    };
    const Case cases[] = {{1024, -1024, 7},   {1020, -1020, 7},  {1025, -1025, 3},  {-1024, 1024, 0},
                          {32767, -32768, 7}, {1000, -1000, -5}, {-1024, -1024, -1}};
    std::mt19937 rng(1024);
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (const Case &c : cases) {
            for (int term : {-1, -2, -3}) {
                SCOPED_TRACE(std::string(variant.name) + " term " + std::to_string(term) + " weights " +
                             std::to_string(c.weight_A) + " " + std::to_string(c.weight_B) + " delta " +
                             std::to_string(c.delta));
                DecorrPass p{};
                p.term = static_cast<int16_t>(term);
                p.delta = c.delta;
                p.weight_A = c.weight_A;
                p.weight_B = c.weight_B;
                p.samples_A[0] = 300;
                p.samples_B[0] = -300;
                DecorrPass want = p, got = p;
                std::vector<int32_t> values(2 * 64);
                for (auto &v : values)
                    v = static_cast<int32_t>(rng() % 401) - 200;
                std::vector<int32_t> result = values;
                decorr_stereo_passes_scalar(&want, 1, values.data(), 64);
                variant.stereo(&got, 1, result.data(), 64);
                ASSERT_EQ(buffer_difference(result, values), "");
                ASSERT_EQ(record_difference(got, want), "");
            }
        }
    }
}

// One mono call of the plain passes and of the variant on the same residuals, each from its own
// records; empty when the outputs and the records agree after it.
std::string mono_call_difference(const DecorrVariant &variant, std::vector<DecorrPass> &want,
                                 std::vector<DecorrPass> &got, std::vector<int32_t> values)
{
    std::vector<int32_t> result = values;
    const auto n = static_cast<int32_t>(want.size());
    const auto count = static_cast<int32_t>(values.size());
    decorr_mono_passes_scalar(want.data(), n, values.data(), count);
    variant.mono(got.data(), n, result.data(), count);
    const std::string outputs = buffer_difference(result, values);
    return outputs.empty() ? passes_difference(got, want) : outputs;
}

// Mono blocks of every length of list, each term at every place in it (a negative term acts as
// 8 + term, 0 as 8), any delta, over calls of every length around the ones the variants treat
// apart: a call or list too short for the vector passes, the fill and drain of a run that meets
// or overlaps itself, runs of up to 1024 samples and a call cut into runs. Three calls in a row,
// so that each continues from the records the last left, whole records compared.
TEST(DecorrelationVariantTest, MonoListsOfEveryLengthOverCallsOfEveryLengthMatchThePlainPasses)
{
    constexpr int mono_terms[] = {18, 17, 1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3, 0};
    const int counts[] = {1,  2,  5,   15,   16,   17,   21,   31,   40,  63,
                          64, 65, 100, 1000, 1023, 1024, 1025, 2049, 4096};
    std::mt19937 rng(5116);
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (int n = 1; n <= MAX_NTERMS; n++) {
            for (size_t trial = 0; trial < std::size(counts); trial++) {
                const int count = counts[trial];
                const bool loud = trial % 3 == 0;
                std::vector<int> terms;
                for (int i = 0; i < n; i++)
                    terms.push_back(mono_terms[(i + trial + size_t(n)) % std::size(mono_terms)]);
                SCOPED_TRACE(std::string(variant.name) + " passes " + std::to_string(n) + " count " +
                             std::to_string(count) + (loud ? " loud" : " quiet"));
                std::vector<DecorrPass> want = passes_of(rng, Width::bits16, true, terms), got = want;
                for (int call = 0; call < 3; call++) {
                    std::vector<int32_t> values(static_cast<size_t>(count));
                    for (auto &v : values)
                        v = random_residual(rng, Width::bits16, loud);
                    ASSERT_EQ(mono_call_difference(variant, want, got, values), "") << "call " << call;
                }
            }
        }
    }
}

// Mono blocks as music gives them: weights within a few hundred, delta 2, history and residuals
// of a quiet passage with zeros among them, for lists of every length the wavefronts take (one
// register or two of AVX2, one of AVX-512) over calls of the lengths block unpacking makes, so
// that the wavefronts keep whole runs rather than giving them back to the exact passes.
TEST(DecorrelationVariantTest, MonoListsWithMusicWeightsMatchThePlainPasses)
{
    constexpr int mono_terms[] = {18, 18, 2, 17, 3, 1, 4, 5, 6, 7, 8, 17, 18, 2, 3, 1};
    std::mt19937 rng(8161);
    const auto within = [&rng](int32_t bound) {
        return static_cast<int32_t>(rng() % (2 * bound + 1)) - bound;
    };
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (int n = 4; n <= MAX_NTERMS; n++) {
            for (const int count : {64, 1000, 2048}) {
                SCOPED_TRACE(std::string(variant.name) + " passes " + std::to_string(n) + " count " +
                             std::to_string(count));
                std::vector<DecorrPass> want(static_cast<size_t>(n));
                for (int i = 0; i < n; i++) {
                    DecorrPass &p = want[static_cast<size_t>(i)];
                    p.term = static_cast<int16_t>(mono_terms[i]);
                    p.delta = 2;
                    p.weight_A = static_cast<int16_t>(within(250));
                    for (int32_t &sample : p.samples_A)
                        sample = within(3000);
                }
                std::vector<DecorrPass> got = want;
                for (int call = 0; call < 3; call++) {
                    std::vector<int32_t> values(static_cast<size_t>(count));
                    for (auto &v : values)
                        v = rng() % 8 == 0 ? 0 : within(100);
                    ASSERT_EQ(mono_call_difference(variant, want, got, values), "") << "call " << call;
                }
            }
        }
    }
}

// Quiet mono audio whose residuals turn loud at one sample in the middle of a run (the second of
// a call cut into three), with the largest weights and deltas; and loud history with residuals of
// one sign, so that the weights and the outputs grow through a run until the products leave 32
// bits: the vector passes must give the run back to the exact ones, and later calls start from
// what the loud stretch left.
TEST(DecorrelationVariantTest, MonoGuardTrippedMidRunGivesThePlainResult)
{
    struct Case {
        int32_t spike;
        int16_t weight;
        int32_t history;
        int32_t residual_base;
    };
    const Case cases[] = {
        {32767, 1024, 0, 0},     {-32768, -1024, 0, 0},    {1 << 23, 32767, 0, 0}, {-(1 << 23), -32768, 0, 0},
        {INT32_MAX, 1024, 0, 0}, {INT32_MIN, -1024, 0, 0}, {0, 1024, 100000, 1},   {0, 600, 150000, 3},
    };
    const std::vector<std::vector<int>> lists = {
        {18, 18, 2, 17, 3}, {1, 1, 1, 1}, {18, 18, 17, 3, 2, 8, 7, 6, 5, 4, 1, 18, 17, -1, -2, -3}};
    std::mt19937 rng(2161);
    constexpr int count = 3000;
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        for (const std::vector<int> &terms : lists) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(variant.name) + " passes " + std::to_string(terms.size()) +
                             " spike " + std::to_string(c.spike) + " weight " + std::to_string(c.weight) +
                             " history " + std::to_string(c.history));
                std::vector<DecorrPass> want;
                for (int term : terms) {
                    DecorrPass p{};
                    p.term = static_cast<int16_t>(term);
                    p.delta = 7;
                    p.weight_A = c.weight;
                    for (int32_t &h : p.samples_A)
                        h = c.history;
                    want.push_back(p);
                }
                std::vector<DecorrPass> got = want;
                for (int call = 0; call < 3; call++) {
                    std::vector<int32_t> values(count);
                    for (auto &v : values)
                        v = c.residual_base ? c.residual_base : static_cast<int32_t>(rng() % 17) - 8;
                    if (call == 0 && c.spike)
                        values[1500] = c.spike;
                    ASSERT_EQ(mono_call_difference(variant, want, got, values), "") << "call " << call;
                }
            }
        }
    }
}

// A weight that grows within a call until its products wrap, while every output stays within what
// the starting weight allows: a lag-8 pass with history 2^17 and weight 1024 takes a delta of
// 31744 twice, to 64512, whose 32-bit products of the history wrap to ±2^27 (outputs near
// ±131072) where the true ones are 2^32 and more; the guard must judge by the largest weight
// reached. Passes of weight and delta 0 around it make the list long enough for the vector passes.
TEST(DecorrelationVariantTest, MonoWeightGrowingPastTheGuardWithinACallGivesThePlainResult)
{
    std::vector<DecorrPass> want(7);
    for (DecorrPass &p : want)
        p.term = 8;
    want[0].delta = 31744;
    want[0].weight_A = 1024;
    for (int32_t &h : want[0].samples_A)
        h = 1 << 17;
    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        SCOPED_TRACE(variant.name);
        std::vector<DecorrPass> plain = want, got = want;
        std::vector<int32_t> values(16, 0);
        values[0] = values[1] = 1;
        ASSERT_EQ(mono_call_difference(variant, plain, got, values), "");
    }
}

// TALVERN_DECORR names the variant in use when the processor has it; the scalar one it
// always has.
TEST(DecorrelationVariantTest, VariantInUseIsSupportedAndTheOneAskedFor)
{
    const DecorrVariant *in_use = decorr_variant();
    ASSERT_NE(in_use, nullptr);
    EXPECT_TRUE(in_use->supported());
    EXPECT_TRUE(decorr_variants[0].supported());
    std::printf("decorrelation variant in use: %s\n", in_use->name);
    const char *wanted = std::getenv("TALVERN_DECORR");
    for (const DecorrVariant &variant : decorr_variants) {
        if (wanted && std::string(wanted) == variant.name && variant.supported()) {
            EXPECT_EQ(in_use, &variant);
        }
    }
}

} // namespace
