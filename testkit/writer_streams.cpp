/*
 * Turns a table of stream plans into written streams. For each row, written_streams has pcm_for
 * generate samples that fit the row's format, hands them to the writer with the plan, and keeps
 * the stream or its error. The noise starts from a fixed seed, so a kind gets the same input on
 * each run.
 */
#include "writer_streams.h"

#include <bit>
#include <cmath>

#include "plans.h"

namespace writer_streams {

std::vector<int32_t> music_pcm(uint32_t frames, int channels, int bits)
{
    // The weights of the tones and the noise add up to 1, so v stays within -1 to 1 and 16-bit
    // samples within about 19660 either way. The 64-bit shift leaves room for bits = 32.
    const double amplitude = 0.6 * static_cast<double>((int64_t{1} << (bits - 1)) - 1);
    uint32_t seed = 12345;
    std::vector<int32_t> pcm;
    for (uint32_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < channels; ++ch) {
            seed = seed * 1664525u + 1013904223u;
            const double t = f / 44100.0;
            const double v = 0.7 * std::sin(2 * M_PI * (330.0 + 55.0 * ch) * t) +
                             0.25 * std::sin(2 * M_PI * 2750.0 * t) +
                             0.05 * (static_cast<double>(seed >> 16) / 32768.0 - 1.0);
            pcm.push_back(static_cast<int32_t>(std::lround(v * amplitude)));
        }
    }
    return pcm;
}

std::vector<Kind> kinds()
{
    using plans::hybrid;
    using plans::plan;
    using plans::with;
    // plan and with take their arguments by value, so rows can share these lists and a change to
    // one row does not reach another.
    const auto common = wvw::default_passes();
    const auto stereo = plans::stereo_passes();
    const auto ring = plans::ring_passes();
    const auto cross = plans::cross_passes();
    const auto many = plans::every_term_passes();
    // Each row has more frames than its block list adds up to, for instance 1200 against 364.
    return {
        {"mono8", 2000, plan({1}, 1, common, {700})},
        {"stereo16-joint-short-blocks", 1200,
         with(plan({2}, 2, stereo, {1, 7, 8, 15, 16, 17, 300}),
              [](wvw::StreamPlan &s) { s.joint_stereo = true; })},
        {"stereo16-sixteen-terms", 2500, plan({2}, 2, many, {1000})},
        {"mono16-ring-terms", 3000, plan({1}, 2, ring, {1200})},
        {"stereo16-cross-terms", 2400, plan({2}, 2, cross, {800})},
        {"mono24-shift", 2000, with(plan({1}, 3, common, {900}), [](wvw::StreamPlan &s) { s.shift = 4; })},
        {"stereo32", 2000, plan({2}, 4, cross, {700})},
        {"mono16-hybrid", 3000, with(plan({1}, 2, common, {1000}), hybrid(2048, false, false))},
        {"stereo16-hybrid-by-level-balanced", 3000,
         with(plan({2}, 2, stereo, {1000}), hybrid(512, true, true))},
        {"stereo24-hybrid", 2000, with(plan({2}, 3, ring, {700}), hybrid(4096, false, false))},
        {"mono16-version-402-hybrid", 2000,
         with(plan({1}, 2, common, {700}),
              [](wvw::StreamPlan &s) {
                  // hybrid only returns a change, so it is called on s here to combine it with the
                  // next one.
                  hybrid(2048, true, false)(s);
                  s.version = 0x402;
              })},
        {"stereo-int32-ones", 2000,
         with(plan({2}, 4, stereo, {800}),
              [](wvw::StreamPlan &s) {
                  s.int32 = {true, 0, 0, 3, 0};
              })},
        {"mono-float", 2000,
         with(plan({1}, 4, common, {700}),
              [](wvw::StreamPlan &s) {
                  s.float_data = {true, 0, 2, 121, 120};
              })},
        {"stereo-float-hybrid", 2000,
         with(plan({2}, 4, stereo, {700}),
              [](wvw::StreamPlan &s) {
                  hybrid(2500, false, false)(s);
                  s.float_data.enabled = true;
              })},
        {"multichannel-groups", 2000,
         with(plan({2, 1, 2}, 2, stereo, {700}), [](wvw::StreamPlan &s) { s.channel_mask = 0x3F; })},
        {"mono-group-unknown-total-empty-blocks", 2000,
         with(plan({1, 2}, 2, common, {700}),
              [](wvw::StreamPlan &s) {
                  s.unknown_total = true;
                  s.leading_empty_block = true;
                  s.trailing_empty_block = true;
                  s.config_flags = CONFIG_HIGH_FLAG;
              })},
    };
}

std::vector<int32_t> pcm_for(const Kind &kind)
{
    const wvw::StreamPlan &s = kind.plan;
    int channels = 0;
    for (int group : s.channel_groups)
        channels += group;
    // Float wins over int32, here and in the loop below. Plain formats leave room for the shift: 3
    // bytes with shift 4 give 20 bits, which the last step moves up to 24.
    const int bits = s.int32.enabled || s.float_data.enabled ? (s.float_data.enabled ? 16 : 24)
                                                             : 8 * s.bytes_per_sample - s.shift;
    std::vector<int32_t> pcm = music_pcm(kind.frames, channels, bits);
    for (int32_t &v : pcm) {
        if (s.float_data.enabled) {
            // The division is exact for a 16-bit value: 16384 becomes 0.5, carried as the bits
            // 0x3F000000, which the integer shifts below must not touch.
            v = std::bit_cast<int32_t>(static_cast<float>(v) / 32768.0f);
            continue;
        }
        uint32_t u = static_cast<uint32_t>(v);
        if (s.int32.enabled) {
            const int appended = s.int32.sent_bits + s.int32.zeros + s.int32.ones + s.int32.dups;
            // With ones at 3 and the other counts at 0, 5 becomes 5 * 8 + 7 = 47.
            u = (u << appended) | (s.int32.ones ? (1u << s.int32.ones) - 1 : 0);
        }
        v = static_cast<int32_t>(u << s.shift);
    }
    return pcm;
}

std::vector<NamedStream> written_streams(std::vector<std::string> *why)
{
    std::vector<NamedStream> out;
    for (const Kind &kind : kinds()) {
        wvw::WrittenStream written = wvw::write_stream(pcm_for(kind), kind.plan);
        // A refused kind does not stop the others; with why null its reason is dropped.
        if (!written.error.empty()) {
            if (why)
                why->push_back(std::string(kind.name) + ": " + written.error);
            continue;
        }
        out.push_back({kind.name, std::move(written)});
    }
    return out;
}

} // namespace writer_streams
