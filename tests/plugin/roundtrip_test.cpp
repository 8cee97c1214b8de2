// Streams of every kind written from fixed PCM, read back through the plug-in as a host reads
// them: lossless streams give back their PCM, hybrid ones the writer's reconstruction, and no
// block fails its checksum.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "plans.h"
#include "streams.h"
#include "test_support.h"
#include "wavpack_writer.h"

namespace {

// Noise, bursts and the two loud kinds draw on the seed; tones, silence and square depend on frame
// and channel alone, so they are the same in each row of the same width.
enum class Signal { noise, tones, silence, square, bursts, left_loud, right_loud };

// One step of a linear congruential generator, wrapping modulo 2^32. The caller's seed is both
// state and result, so equal starting seeds give equal sequences.
uint32_t next_random(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed;
}

// One channel's value at frame f, scaled to amplitude (the largest magnitude of the format).
int32_t signal_value(Signal signal, uint32_t f, int ch, int64_t amplitude, uint32_t &seed)
{
    switch (signal) {
    case Signal::noise:
        // The remainder lies in 0..2*amplitude, so the result lies in -amplitude..amplitude: for 8
        // bits, modulus 255 and values -127..127. The sum is done in 64 bits because at 32 bits
        // the modulus 2^32 - 1 does not fit an int32_t.
        return static_cast<int32_t>(static_cast<int64_t>(next_random(seed)) % (2 * amplitude + 1) -
                                    amplitude);
    case Signal::tones: {
        const double t = f / 44100.0;
        // The three weights add up to 0.8, so the sum cannot pass full scale. The first tone
        // differs per channel (220 Hz, 330 Hz), the second is common to all, and the third is
        // shifted in phase by the channel number.
        const double v = 0.45 * std::sin(2 * M_PI * (220.0 + 110.0 * ch) * t) +
                         0.3 * std::sin(2 * M_PI * 1375.0 * t) + 0.05 * std::sin(2 * M_PI * 7040.0 * t + ch);
        return static_cast<int32_t>(std::lround(v * static_cast<double>(amplitude)));
    }
    case Signal::silence:
        return 0;
    case Signal::square:
        // The level flips every 50 frames, and neighbouring channels are always opposite. The low
        // level is one below -amplitude, which reaches the format's minimum: at 16 bits frame 0
        // holds -32768 on the left and 32767 on the right.
        return static_cast<int32_t>((f / 50 + static_cast<uint32_t>(ch)) % 2 ? amplitude : -amplitude - 1);
    case Signal::left_loud:
    case Signal::right_loud: {
        // Noise far louder in one channel: the balanced hybrid rate goes all to that one.
        const bool loud = (ch == 0) == (signal == Signal::left_loud);
        // At 16 bits the quiet channel gets 32767 >> 9 = 63, so its noise stays within -63..63.
        const int64_t a = loud ? amplitude : amplitude >> 9;
        return static_cast<int32_t>(static_cast<int64_t>(next_random(seed)) % (2 * a + 1) - a);
    }
    // Frames 37 to 73 carry noise, 74 to 147 are zero, and 148 starts the next burst. The values
    // stay within -30..30 whatever the amplitude, and the silent frames draw no random number.
    case Signal::bursts:
        // Stretches of digital silence between short noise bursts: zero runs and their ends.
        return (f / 37) % 3 == 1 ? static_cast<int32_t>(next_random(seed) % 61) - 30 : 0;
    }
    return 0;
}

// Samples are interleaved, frame by frame. All channels draw from one running seed, so their noise
// differs, and changing the channel count changes the values each channel gets. The seed is taken
// by value, so the caller's copy stays as it was.
std::vector<int32_t> make_pcm(Signal signal, uint32_t frames, int channels, int bits, uint32_t seed)
{
    // The shift is done in 64 bits so that 32-bit samples work too; 16 bits give 32767.
    const int64_t amplitude = (int64_t{1} << (bits - 1)) - 1;
    std::vector<int32_t> pcm;
    for (uint32_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch)
            pcm.push_back(signal_value(signal, f, ch, amplitude, seed));
    return pcm;
}

struct FloatShape {
    bool shift_ones = false; // the bits below each value's precision are ones, as the decoder fills them
    int exponent_offset = 0; // scales the values by this power of two (far down: denormals)
    bool infinities = false; // every 97th frame +infinity on the left, every 101st -infinity on the right
};

// Float samples as audio editors store them: 16-bit integers over 32768.
std::vector<int32_t> make_float_pcm(Signal signal, uint32_t frames, int channels, uint32_t seed,
                                    FloatShape shape)
{
    const bool shift_ones = shape.shift_ones;
    // 16-bit integers fit a float's 24-bit significand, so the division by 32768 below loses
    // nothing.
    std::vector<int32_t> pcm = make_pcm(signal, frames, channels, 16, seed);
    for (size_t i = 0; i < pcm.size(); ++i) {
        int32_t &v = pcm[i];
        // The flat index is split back into frame and channel: in stereo, index 203 is frame 101,
        // channel 1.
        const size_t f = i / static_cast<size_t>(channels), ch = i % static_cast<size_t>(channels);
        // Frames 5, 102, 199 and so on become +infinity on the left, frames 7, 108, 209 and so on
        // -infinity on the right. The two periods differ, so the infinities of the channels fall
        // at changing distances.
        if (shape.infinities && (ch == 0 ? f % 97 == 5 : f % 101 == 7)) {
            v = std::bit_cast<int32_t>((ch == 0 ? 1 : -1) * INFINITY);
            continue;
        }
        // Samples travel as the bit patterns of floats in int32_t. With an offset of -120 the
        // value 1 becomes 2^-135, a denormal that is still exact; magnitudes from 512 up reach
        // 2^-126 and stay normal.
        int32_t bits =
            std::bit_cast<int32_t>(std::ldexp(static_cast<float>(v) / 32768.0f, shape.exponent_offset));
        const int32_t exponent = (bits >> 23) & 0xFF;
        // 126 - exponent is the number of places a value lies below the half-to-one range. For
        // 1/32768 the exponent is 112, so the low 14 bits become ones; from 0.5 up nothing is
        // filled. Zero must be left out, since its exponent field of 0 would ask for a shift by
        // 126.
        if (shift_ones && v != 0 && exponent < 126)
            bits |= (1 << (126 - exponent)) - 1;
        v = bits;
    }
    return pcm;
}

// A pass that starts from stored weights and history rather than from zeros.
wvw::PassPlan seeded_pass(int term, int delta, int weight, int32_t history)
{
    wvw::PassPlan pass;
    pass.term = term;
    pass.delta = delta;
    pass.weight_a = weight;
    // The second channel gets half the weight with the opposite sign, so 700 gives -350, and
    // mixing up the two channels changes the prediction.
    pass.weight_b = -weight / 2;
    // All eight slots are filled whatever the term, each with its own value: a history of 300
    // gives 300, 600 up to 2400 in the first channel and -600, -900 down to -2700 in the second.
    for (size_t i = 0; i < 8; ++i) {
        pass.history_a[i] = history * static_cast<int32_t>(i + 1);
        pass.history_b[i] = -history * static_cast<int32_t>(i + 2);
    }
    return pass;
}

// One stream to write and read back. The frame count is per channel, and the float shape matters
// only when the plan enables float data.
struct Row {
    // Names the row in failure messages and also seeds its random signal, so renaming a row
    // changes its noise.
    const char *name;
    Signal signal;
    uint32_t frames;
    wvw::StreamPlan plan;
    FloatShape floats{};
};

// Starts with a single channel group; rows that need several groups replace channel_groups
// afterwards.
wvw::StreamPlan base(int channels, int bytes, std::vector<wvw::PassPlan> terms, std::vector<uint32_t> blocks)
{
    return plans::plan({channels}, bytes, std::move(terms), std::move(blocks));
}

std::vector<Row> rows()
{
    using plans::hybrid;
    using plans::with;
    const auto default_terms = wvw::default_passes();
    const auto stereo_terms = plans::stereo_passes();
    const auto ring_terms = plans::ring_passes();
    const auto cross_terms = plans::cross_passes();
    const auto many_terms = plans::every_term_passes();
    // Lengths on both sides of 8, the number of history slots in a pass, and of 16, so that state
    // is handed on from blocks shorter than the history.
    const std::vector<uint32_t> short_blocks = {1, 7, 8, 15, 16, 17};
    auto joint = [](wvw::StreamPlan &s) { s.joint_stereo = true; };

    return {
        {"mono8_noise", Signal::noise, 3000, base(1, 1, default_terms, {1000})},
        {"mono8_square_short_blocks", Signal::square, 700, base(1, 1, ring_terms, short_blocks)},
        {"stereo8_tones_joint", Signal::tones, 5000, with(base(2, 1, stereo_terms, {4096}), joint)},
        {"mono16_tones", Signal::tones, 30000, base(1, 2, default_terms, {22050})},
        {"mono16_bursts_zero_runs_after_large_medians", Signal::bursts, 6000,
         with(
             base(1, 2, default_terms, {2000}),
             [](wvw::StreamPlan &s) { s.median_logs = std::array<uint16_t, 6>{2000, 2100, 2200, 0, 0, 0}; })},
        {"mono16_negative_terms_as_rings", Signal::tones, 4000,
         base(1, 2, wvw::passes({{-1, 2}, {-2, 3}, {-3, 1}}), {999})},
        {"stereo16_tones_joint_long_block", Signal::tones, 70000,
         with(base(2, 2, stereo_terms, {50000}), joint)},
        {"stereo16_noise_cross_terms", Signal::noise, 9000, base(2, 2, cross_terms, {4410})},
        {"stereo16_square_ring_terms", Signal::square, 3000, with(base(2, 2, ring_terms, {1024}), joint)},
        {"stereo16_bursts_short_blocks", Signal::bursts, 1200, base(2, 2, many_terms, short_blocks)},
        {"stereo16_silence", Signal::silence, 5000, base(2, 2, stereo_terms, {2048})},
        {"stereo16_no_passes", Signal::noise, 3000, base(2, 2, {}, {1500})},
        {"stereo16_seeded_history_no_carry", Signal::tones, 6000,
         with(
             base(2, 2,
                  {seeded_pass(18, 2, 700, 300), seeded_pass(17, 3, -400, -9000), seeded_pass(5, 2, 1024, 77),
                   seeded_pass(-3, 4, 900, 12345), seeded_pass(-1, 1, -1024, -5)},
                  {1777}),
             [](wvw::StreamPlan &s) { s.carry_state = false; })},
        {"mono24_noise", Signal::noise, 8000, base(1, 3, default_terms, {4000})},
        {"stereo24_tones_joint_many_terms", Signal::tones, 20000,
         with(base(2, 3, many_terms, {8192}), joint)},
        {"stereo24_square_shift", Signal::square, 3000,
         with(base(2, 3, stereo_terms, {1500}), [](wvw::StreamPlan &s) { s.shift = 4; })},
        {"mono32_noise_full_range", Signal::noise, 4000, base(1, 4, default_terms, {2000})},
        {"stereo32_tones_joint", Signal::tones, 6000, with(base(2, 4, cross_terms, {3000}), joint)},
        {"stereo32_square_full_scale", Signal::square, 2000, with(base(2, 4, stereo_terms, {16}), joint)},
        {"stereo_int32_zeros", Signal::tones, 4000,
         with(base(2, 4, stereo_terms, {2000}),
              [](wvw::StreamPlan &s) {
                  s.int32 = {true, 0, 5, 0, 0};
              })},
        {"mono_int32_ones", Signal::noise, 3000,
         with(base(1, 4, default_terms, {1500}),
              [](wvw::StreamPlan &s) {
                  // make_input appends three ones to each 24-bit value, so 5 becomes 47.
                  s.int32 = {true, 0, 0, 3, 0};
              })},
        {"stereo_int32_dups", Signal::tones, 3000,
         with(base(2, 4, ring_terms, {1000}),
              [](wvw::StreamPlan &s) {
                  // The two appended bits repeat the lowest bit of the value: 5 becomes 23, 4
                  // becomes 16.
                  s.int32 = {true, 0, 0, 0, 2};
              })},
        {"stereo_float_joint", Signal::tones, 8000,
         with(base(2, 4, stereo_terms, {4000}),
              [](wvw::StreamPlan &s) {
                  s.joint_stereo = true;
                  s.float_data.enabled = true;
              })},
        {"mono_float_noise_shift_and_norm", Signal::noise, 3000,
         with(base(1, 4, default_terms, {1000}),
              [](wvw::StreamPlan &s) {
                  s.float_data = {true, 0, 2, 121, 120};
              })},
        {"stereo_float_shift_ones",
         Signal::tones,
         3000,
         with(base(2, 4, cross_terms, {1500}),
              [](wvw::StreamPlan &s) {
                  // This flag goes together with shift_ones in the row's float shape: the low bits
                  // the decoder fills with ones must be ones in the input as well, or the stream
                  // could not be exact.
                  s.float_data = {true, FLOAT_SHIFT_ONES, 0, -1, 127};
              }),
         {.shift_ones = true}},
        {"stereo_float_denormals_and_infinities",
         Signal::tones,
         3000,
         with(base(2, 4, stereo_terms, {1000}), [](wvw::StreamPlan &s) { s.float_data.enabled = true; }),
         {.exponent_offset = -120, .infinities = true}},
        {"stereo_float_norm_zeros_and_infinities",
         Signal::bursts,
         3000,
         with(base(2, 4, cross_terms, {1000}),
              [](wvw::StreamPlan &s) {
                  s.float_data = {true, 0, 0, -1, 100};
              }),
         {.infinities = true}},
        {"stereo_int32_sent_bits", Signal::noise, 3000,
         with(base(2, 4, stereo_terms, {1500}),
              [](wvw::StreamPlan &s) {
                  // Three bits are appended in all, and make_input leaves them zero.
                  s.int32 = {true, 2, 1, 0, 0};
              })},
        {"mono16_hybrid", Signal::tones, 8000,
         with(base(1, 2, default_terms, {4000}), hybrid(2048, false, false, 0))},
        {"stereo16_hybrid_drifting_rate", Signal::noise, 8000,
         with(with(base(2, 2, stereo_terms, {4000}), joint), hybrid(1536, false, false, 40))},
        {"mono16_hybrid_by_level", Signal::tones, 8000,
         with(base(1, 2, default_terms, {3000}), hybrid(3 * 256, true, false, 0))},
        {"stereo16_hybrid_by_level_balanced", Signal::tones, 9000,
         with(with(base(2, 2, stereo_terms, {3000}), joint), hybrid(2 * 256, true, true, -25))},
        {"stereo16_hybrid_bursts_short_blocks", Signal::bursts, 800,
         with(base(2, 2, many_terms, short_blocks), hybrid(700, true, true, 0))},
        {"stereo16_hybrid_balance_to_left", Signal::left_loud, 4000,
         with(base(2, 2, stereo_terms, {2000}), hybrid(256, true, true, 0))},
        {"stereo16_hybrid_balance_to_right", Signal::right_loud, 4000,
         with(base(2, 2, stereo_terms, {2000}), hybrid(256, true, true, 0))},
        {"stereo8_hybrid_square", Signal::square, 2000,
         with(base(2, 1, cross_terms, {1000}), hybrid(1024, true, false, 0))},
        {"stereo24_hybrid_shift", Signal::noise, 4000,
         with(base(2, 3, ring_terms, {2000}),
              [&](wvw::StreamPlan &s) {
                  // The hybrid settings are applied first and the shift is added to them.
                  // make_input then draws 21-bit values and moves them up by 3, and the codec is
                  // expected to report 21 bits.
                  hybrid(4096, false, false, 0)(s);
                  s.shift = 3;
              })},
        {"stereo_float_hybrid", Signal::tones, 3000,
         with(base(2, 4, stereo_terms, {1500}),
              [&](wvw::StreamPlan &s) {
                  hybrid(2500, false, false, 0)(s);
                  s.float_data.enabled = true;
              })},
        {"mono16_version_402_hybrid", Signal::tones, 3000,
         with(base(1, 2, default_terms, {1500}),
              [&](wvw::StreamPlan &s) {
                  hybrid(2048, true, false, 0)(s);
                  s.version = 0x402;
              })},
        {"multichannel_first_pair_delivered", Signal::tones, 5000,
         with(base(2, 2, stereo_terms, {2500}),
              [](wvw::StreamPlan &s) {
                  // Five channels are written in three groups, and the test expects just the two
                  // of the first group back.
                  s.channel_groups = {2, 1, 2};
                  s.channel_mask = 0x3F;
              })},
        {"mono_group_first_unknown_total_empty_blocks", Signal::noise, 3000,
         with(base(1, 2, default_terms, {1000}),
              [](wvw::StreamPlan &s) {
                  s.channel_groups = {1, 2};
                  // Even without a total and with empty blocks at both ends, the test expects all
                  // 3000 frames.
                  s.unknown_total = true;
                  s.leading_empty_block = true;
                  s.trailing_empty_block = true;
                  s.config_flags = CONFIG_HIGH_FLAG;
              })},
        {"stereo16_later_first_index_short_total", Signal::tones, 3000,
         with(base(2, 2, stereo_terms, {1000}),
              [](wvw::StreamPlan &s) {
                  s.first_block_index = 123456;
                  // The stated total is half of the 3000 frames written, yet all of them are
                  // expected back: the total must not cut the reading short.
                  s.total_samples = 1500;
              })},
        {"stereo16_48k_config_in_first_block", Signal::tones, 4000,
         with(base(2, 2, stereo_terms, {4000}),
              [](wvw::StreamPlan &s) {
                  // Changes the rate the codec must report, not the samples, as the tones are
                  // computed for 44100 Hz.
                  s.sample_rate = 48000;
                  s.config_flags = CONFIG_FAST_FLAG;
              })},
    };
}

// PCM that the row's format carries exactly: values of the significant bits shifted up by
// SHIFT; for 32-bit integer data 24-bit values with the low bits the format restores appended.
std::vector<int32_t> make_input(const Row &row, int channels, uint32_t seed)
{
    const wvw::StreamPlan &plan = row.plan;
    if (plan.float_data.enabled)
        return make_float_pcm(row.signal, row.frames, channels, seed, row.floats);
    const wvw::Int32Plan &int32 = plan.int32;
    // The values are drawn narrow enough to leave room for what is added below: 24 bits for 32-bit
    // integer data, or the sample width less the shift, as 24 - 4 = 20.
    std::vector<int32_t> pcm = make_pcm(row.signal, row.frames, channels,
                                        int32.enabled ? 24 : 8 * plan.bytes_per_sample - plan.shift, seed);
    for (int32_t &v : pcm) {
        // The shifts work on the unsigned pattern, which keeps the sign: -1 shifted by 4 ends as
        // -16.
        uint32_t u = static_cast<uint32_t>(v);
        if (int32.enabled) {
            // With 24-bit values the sum must not pass 8, or the top bits would be lost.
            const int appended = int32.sent_bits + int32.zeros + int32.ones + int32.dups;
            const uint32_t low = (1u << appended) - 1;
            u <<= appended;
            // The test reads v, which still holds the value before the shift; u has zeros in its
            // low bits by now.
            if (!int32.sent_bits && (int32.ones || (int32.dups && (v & 1))))
                u |= low;
        }
        v = static_cast<int32_t>(u << plan.shift);
    }
    return pcm;
}

} // namespace

TEST(RoundTrip, EveryKindOfStreamReadsBackThroughThePlugin)
{
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const wvw::StreamPlan &plan = row.plan;
        int channels = 0;
        for (int c : plan.channel_groups)
            channels += c;
        // std::hash promises equal results only within one run of a program, so the noise may
        // differ between standard libraries.
        const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(row.name));
        const std::vector<int32_t> input = make_input(row, channels, seed);

        const wvw::WrittenStream written = wvw::write_stream(input, plan);
        // A failed ASSERT ends the whole test, so the rows after it are not run; a failed EXPECT
        // lets them go on.
        ASSERT_EQ(written.error, "");
        if (!plan.hybrid.enabled) {
            EXPECT_TRUE(written.exact) << "the writer cannot carry this PCM losslessly";
        }

        std::vector<int32_t> delivered_input;
        const int delivered = plan.channel_groups.front();
        // Picks the first group's channels out of the interleaved input: with five channels, frame
        // 10, channel 1 is sample 51.
        for (uint32_t f = 0; f < row.frames; ++f)
            for (int ch = 0; ch < delivered; ++ch)
                delivered_input.push_back(
                    input[size_t{f} * static_cast<size_t>(channels) + static_cast<size_t>(ch)]);
        // Hybrid streams lose data, so they are held to the writer's own reconstruction. It is
        // compared whole, which fits because the hybrid rows have a single channel group.
        const std::vector<int32_t> &expected = plan.hybrid.enabled ? written.decoded : delivered_input;

        const CodecRead read = decode_through_codec(written.bytes, 4096);
        ASSERT_TRUE(read.bound);
        EXPECT_EQ(read.channels, delivered);
        EXPECT_EQ(read.bits, 8 * plan.bytes_per_sample - plan.shift);
        EXPECT_EQ(read.rate, static_cast<int>(plan.sample_rate));
        EXPECT_EQ(read.crc_errors, 0);
        const std::vector<uint8_t> want = wvw::host_pcm(expected, plan.bytes_per_sample);
        // The sizes must match before the loop below, which indexes both arrays up to want.size().
        ASSERT_EQ(read.pcm.size(), want.size());
        // Finding the position by hand makes a failure name the first wrong byte, which leads to
        // the frame and block where decoding went astray.
        size_t first_difference = 0;
        while (first_difference < want.size() && read.pcm[first_difference] == want[first_difference])
            ++first_difference;
        EXPECT_EQ(first_difference, want.size()) << "first differing byte of " << want.size();
    }
}

TEST(RoundTrip, DemoStreamReadsBackExactly)
{
    const std::vector<int32_t> pcm = wvw::demo_pcm();
    const wvw::WrittenStream written = wvw::write_stream(pcm, wvw::demo_plan());
    ASSERT_EQ(written.error, "");
    const CodecRead read = decode_through_codec(written.bytes, 1000);
    ASSERT_TRUE(read.bound);
    EXPECT_EQ(read.crc_errors, 0);
    EXPECT_TRUE(read.pcm == wvw::host_pcm(pcm, 2));
}

// A bitstream payload longer than its data needs: the decoder reads what it needs, in memory up
// to 1024 bytes and streamed from the input beyond, and the next header search skips the rest.
TEST(RoundTrip, BitstreamsPaddedAcrossTheInMemoryLimit)
{
    // 900 frames in blocks of 300 leave a block after block 1, the one that is padded, so a wrong
    // skip over the padding shows up in the PCM that follows.
    wvw::StreamPlan plan = base(1, 2, wvw::passes({{17, 2}, {1, 3}}), {300});
    const std::vector<int32_t> pcm = make_pcm(Signal::tones, 900, 1, 16, 1);
    const wvw::WrittenStream written = wvw::write_stream(pcm, plan);
    ASSERT_EQ(written.error, "");
    // The sizes below start at 1023, so this makes sure that each resize lengthens the payload and
    // never cuts into its data.
    ASSERT_LT(written.blocks[1].bitstream_size, 1000u);
    const wvw::Bytes start(written.bytes.begin() + static_cast<long>(written.blocks[1].bitstream_offset),
                           written.bytes.begin() + static_cast<long>(written.blocks[1].bitstream_offset +
                                                                     written.blocks[1].bitstream_size));
    // Odd and even sizes around 1024, and two well beyond it.
    for (size_t size : {1023u, 1024u, 1025u, 1026u, 2047u, 4097u}) {
        SCOPED_TRACE(size);
        wvw::Bytes padded = start;
        padded.resize(size, 0x5A);
        const wvw::Bytes stream = wvw::with_bitstream(written, 1, padded);
        // A payload is padded to an even length and preceded by a header of 2 bytes, or 4 when it
        // is over 510 bytes, which is 255 words of two bytes. So 1023 takes 1024 + 4 = 1028 bytes
        // and 1025 takes 1030.
        auto sub_block_size = [](size_t payload) { return (payload + 1) / 2 * 2 + (payload > 510 ? 4 : 2); };
        // Shows that the stream grew by exactly the difference of the two sub-blocks and that
        // nothing else changed in length.
        ASSERT_EQ(stream.size(), written.bytes.size() + sub_block_size(size) - sub_block_size(start.size()));
        const CodecRead read = decode_through_codec(stream, 4096);
        ASSERT_TRUE(read.bound);
        EXPECT_EQ(read.crc_errors, 0);
        // The padding carries no samples, so each size must give the same PCM.
        EXPECT_TRUE(read.pcm == wvw::host_pcm(pcm, 2));
    }
}
