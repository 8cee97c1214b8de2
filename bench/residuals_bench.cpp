// Speed of the residual decoder alone: get_words over residuals that the writer codes, of the
// sizes music leaves after the decorrelation passes (a Laplacian whose scale wanders slowly
// between quiet and loud), decoded in requests of 4096 frames as block unpacking makes them:
// lossless stereo or mono, or hybrid stereo at the bit rate of the benchmark driver's hybrid
// streams (3 x 256), following the level and balanced between the channels. Prints bits and
// nanoseconds per value, the fastest of the passes.
//
//   talvern_bench_residuals [stereo|mono|hybrid] [PASSES]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "wavpack.h"
#include "wavpack_writer.h"

namespace {

constexpr int32_t FRAMES = 1 << 20;
constexpr int32_t REQUEST_FRAMES = 4096;
constexpr uint32_t START_MEDIAN = 256;
constexpr uint32_t HYBRID_BITRATE_ACC = (3u * 256) << 16;
// Zero bytes after the coded bits, so that no read ahead reaches the end of the bitstream.
constexpr size_t PADDING = 64;

std::vector<int32_t> music_like_residuals(size_t count)
{
    std::mt19937 rng(16);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double log_scale = std::log(200.0);
    std::vector<int32_t> values(count);
    for (int32_t &value : values) {
        log_scale = std::clamp(log_scale + 0.01 * (unit(rng) - 0.5), std::log(4.0), std::log(4000.0));
        const double magnitude = -std::exp(log_scale) * std::log(1.0 - unit(rng));
        value = static_cast<int32_t>(unit(rng) < 0.5 ? magnitude : -magnitude);
    }
    return values;
}

} // namespace

int main(int argc, char **argv)
{
    const char *kind = argc > 1 ? argv[1] : "stereo";
    const bool mono = std::strcmp(kind, "mono") == 0;
    const bool hybrid = std::strcmp(kind, "hybrid") == 0;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 20;
    const uint32_t flags = mono ? MONO_FLAG : hybrid ? HYBRID_FLAG | HYBRID_BITRATE | HYBRID_BALANCE : 0;
    const int32_t channels = mono ? 1 : 2;
    const size_t count = static_cast<size_t>(FRAMES) * static_cast<size_t>(channels);

    std::vector<int32_t> values = music_like_residuals(count);
    // A mono block leaves the right channel's medians at 0, as block setup clears them.
    wvw::CoderState start;
    for (auto &row : start.median) {
        row[0] = START_MEDIAN;
        row[1] = mono ? 0 : START_MEDIAN;
    }
    if (hybrid)
        start.bitrate_acc[0] = start.bitrate_acc[1] = HYBRID_BITRATE_ACC;
    wvw::ResidualEncoder encoder(start, flags);
    // In a hybrid block the decoder reconstructs each value to the error limit's precision.
    for (int32_t &value : values)
        value = encoder.code(value);
    std::vector<unsigned char> bits = encoder.finish().bytes();
    const size_t coded = bits.size();
    bits.resize(coded + PADDING, 0);

    std::vector<int32_t> decoded(count);
    double best = 1e30;
    for (int pass = 0; pass < passes; ++pass) {
        WavpackStream wps{};
        wps.header.flags = flags;
        for (int k = 0; k < 3; ++k) {
            wps.entropy.median[k][0] = start.median[k][0];
            wps.entropy.median[k][1] = start.median[k][1];
        }
        wps.entropy.bitrate_acc[0] = wps.entropy.bitrate_acc[1] = start.bitrate_acc[0];
        bs_open_read(&wps.wvbits, bits.data(), bits.data() + bits.size(), nullptr, 0);
        const auto begin = std::chrono::steady_clock::now();
        for (int32_t frame = 0; frame < FRAMES; frame += REQUEST_FRAMES)
            get_words(&wps, channels, REQUEST_FRAMES, decoded.data() + static_cast<size_t>(frame) * channels);
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - begin).count());
    }
    if (decoded != values) {
        std::fprintf(stderr, "talvern_bench_residuals: the decoded values differ from the coded ones\n");
        return 1;
    }
    std::printf("%s: %.2f bits per value, %.3f ns per value\n", kind,
                8.0 * static_cast<double>(coded) / static_cast<double>(count),
                best / static_cast<double>(count));
    return 0;
}
