// Stream plans for the tables of tests and fuzz seeds: the pass lists they share, and plans
// built and changed in one expression.
#pragma once

#include <cstdint>
#include <vector>

#include "wavpack_writer.h"

namespace plans {

// Terms 18, 18, 2, 3 and -2 of delta 2: a stereo list with a cross-channel pass.
std::vector<wvw::PassPlan> stereo_passes();
// Terms 8 down to 4 and 1, each with another delta: the ring terms.
std::vector<wvw::PassPlan> ring_passes();
// Terms -1, -3, 17 and -2 with deltas 3, 2, 0 and 7: mostly cross-channel passes.
std::vector<wvw::PassPlan> cross_passes();
// Sixteen passes of every term, delta 2.
std::vector<wvw::PassPlan> every_term_passes();

// Groups of 1 or 2 channels, bytes per sample, passes and the frames of the blocks in turn.
wvw::StreamPlan plan(std::vector<int> groups, int bytes, std::vector<wvw::PassPlan> passes,
                     std::vector<uint32_t> blocks);

// A copy of the plan with change applied.
template <typename Change> wvw::StreamPlan with(wvw::StreamPlan plan, Change change)
{
    change(plan);
    return plan;
}

// A change to hybrid coding at this bit rate, by the signal level or not, balanced or not, with
// this change of the rate per frame.
inline auto hybrid(uint16_t bitrate, bool by_level, bool balance, int32_t delta = 0)
{
    return [=](wvw::StreamPlan &s) {
        s.hybrid.enabled = true;
        s.hybrid.bitrate = bitrate;
        s.hybrid.bitrate_flag = by_level;
        s.hybrid.balance = balance;
        s.hybrid.bitrate_delta = delta;
    };
}

} // namespace plans
