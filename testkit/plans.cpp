/*
 * Builds the shared pass lists and fills a plan from its parts; the functions return by value, so
 * a caller may change what it gets.
 */
#include "plans.h"

#include <utility>

namespace plans {

std::vector<wvw::PassPlan> stereo_passes()
{
    return wvw::passes({{18, 2}, {18, 2}, {2, 2}, {3, 2}, {-2, 2}});
}

std::vector<wvw::PassPlan> ring_passes()
{
    return wvw::passes({{8, 1}, {7, 2}, {6, 3}, {5, 4}, {4, 5}, {1, 7}});
}

std::vector<wvw::PassPlan> cross_passes()
{
    return wvw::passes({{-1, 3}, {-3, 2}, {17, 0}, {-2, 7}});
}

std::vector<wvw::PassPlan> every_term_passes()
{
    std::vector<wvw::PassPlan> out;
    // Each term goes through passes alone, and front takes the one pass out of the list it
    // returns.
    for (int term : {18, 18, 17, 3, 2, 8, 7, 6, 5, 4, 1, 18, 17, -1, -2, -3})
        out.push_back(wvw::passes({{term, 2}}).front());
    return out;
}

wvw::StreamPlan plan(std::vector<int> groups, int bytes, std::vector<wvw::PassPlan> passes,
                     std::vector<uint32_t> blocks)
{
    wvw::StreamPlan s;
    s.channel_groups = std::move(groups);
    s.bytes_per_sample = bytes;
    s.passes = std::move(passes);
    s.block_frames = std::move(blocks);
    return s;
}

} // namespace plans
