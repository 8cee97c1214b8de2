// Speed of the decorrelation passes alone: every variant over the residuals the writer's model
// of the passes gives for 16-bit stereo tones with a little noise (--mono: the left channel
// alone), for one term list (applied order, delta 2), in calls of the given number of frames as
// block unpacking makes them, the records carried from call to call. Prints nanoseconds per
// frame, the fastest of the passes, and the largest |output|.
//
//   talvern_bench_passes [--mono] CALL_FRAMES TERM...
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "passes.h"
#include "wavpack.h"
#include "wavpack_writer.h"

namespace {

constexpr int32_t FRAMES = 1 << 18;
constexpr int PASSES = 15;

// Channels of three tones each, about a third of full scale, and noise of a few steps.
std::vector<int32_t> tones(std::mt19937 &rng, int channels)
{
    std::vector<int32_t> pcm(size_t(channels) * size_t(FRAMES));
    for (int32_t f = 0; f < FRAMES; f++) {
        for (int ch = 0; ch < channels; ch++) {
            const double t = f / 44100.0;
            const double v = 5000 * std::sin(2 * M_PI * (220 + 3 * ch) * t) +
                             3000 * std::sin(2 * M_PI * 1375 * t + ch) + 2000 * std::sin(2 * M_PI * 5003 * t);
            pcm[size_t(channels) * size_t(f) + ch] =
                static_cast<int32_t>(v) + static_cast<int32_t>(rng() % 33) - 16;
        }
    }
    return pcm;
}

// The residuals that give pcm through the passes from their start.
std::vector<int32_t> residuals_of(const std::vector<int32_t> &pcm, std::vector<wvw::PassModel> passes,
                                  int channels)
{
    std::vector<int32_t> residuals(pcm.size());
    for (size_t f = 0; f < pcm.size(); f += size_t(channels)) {
        int32_t frame[2] = {pcm[f], channels == 2 ? pcm[f + 1] : 0};
        wvw::residual_for(passes, frame);
        for (int ch = 0; ch < channels; ch++)
            residuals[f + size_t(ch)] = frame[ch];
        wvw::reconstruct(passes, frame);
    }
    return residuals;
}

} // namespace

int main(int argc, char **argv)
{
    const bool mono = argc > 1 && std::strcmp(argv[1], "--mono") == 0;
    const int first = mono ? 2 : 1;
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: %s [--mono] CALL_FRAMES TERM...\n", argv[0]);
        return 2;
    }
    const int channels = mono ? 1 : 2;
    const int32_t call = std::max(1, std::atoi(argv[first]));
    std::vector<DecorrPass> start;
    std::vector<wvw::PassPlan> plans;
    for (int i = first + 1; i < argc && start.size() < MAX_NTERMS; i++) {
        DecorrPass p{};
        p.term = static_cast<int16_t>(std::atoi(argv[i]));
        p.delta = 2;
        start.push_back(p);
        wvw::PassPlan plan;
        plan.term = p.term;
        plan.delta = p.delta;
        plans.insert(plans.begin(), plan);
    }
    const int32_t terms = static_cast<int32_t>(start.size());
    std::mt19937 rng(16);
    const std::vector<int32_t> residuals =
        residuals_of(tones(rng, channels), wvw::passes_as_stored(plans, mono), channels);

    for (const DecorrVariant &variant : decorr_variants) {
        if (!variant.supported())
            continue;
        double best = 1e30;
        int32_t top = 0;
        for (int pass = 0; pass < PASSES; pass++) {
            std::vector<DecorrPass> passes = start;
            std::vector<int32_t> values = residuals;
            const auto begin = std::chrono::steady_clock::now();
            const auto run = mono ? variant.mono : variant.stereo;
            for (int32_t done = 0; done < FRAMES; done += call)
                run(passes.data(), terms, values.data() + channels * done, std::min(call, FRAMES - done));
            const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - begin;
            best = std::min(best, took.count() / FRAMES);
            for (int32_t v : values)
                top = std::max(top, v == INT32_MIN ? INT32_MAX : std::abs(v));
        }
        std::printf("%-7s %8.2f ns/frame  largest |output| %d\n", variant.name, best, top);
    }
    return 0;
}
