// The writer's model of the decorrelation passes: each pass run backward (from the samples the
// decoder must produce to the residual it must be given) and forward (as the decoder runs it).
// Deliberately an independent reading of the decoder's passes, for the round trips.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wavpack_writer.h"

namespace wvw {

// One pass as the decoder holds it. History per channel: for terms 17 and 18, [0] the last
// output and [1] the one before; for ring terms (1..8, and negative terms in a mono block as
// term 8 + term) the last `span` outputs, oldest first; for negative stereo terms, [0] of
// channel 0 the right channel's last output and [0] of channel 1 the left channel's.
struct PassModel {
    int term = 0;
    int delta = 0;
    bool mono = false;
    std::array<int32_t, 2> weight{};
    std::array<std::array<int32_t, 8>, 2> history{};
};

// The arithmetic of one pass, which the tests' plain model of the decoder's passes shares: the
// weighted prediction (the plain product for 16-bit sources, else the split form), the weight's
// move by delta toward agreement of source and residual (clipped to +-1024 for negative terms),
// and the extrapolations of terms 17 (2a - b) and 18 ((3a - b) >> 1).
int32_t predict(int32_t weight, int32_t source);
int32_t adapted_weight(int32_t weight, int delta, int32_t source, int32_t residual, bool clipped);
int32_t extrapolate(int term, int32_t newer, int32_t older);

// The passes the decoder will hold after reading the stored forms of these passes, in the
// decoder's order of application (the reverse of the payload order).
std::vector<PassModel> passes_as_stored(const std::vector<PassPlan> &passes, bool mono);

// The passes, back in payload order, as the next block would start from them.
std::vector<PassPlan> passes_to_store(const std::vector<PassModel> &models);

// Frame f of the decoder's output (one value, or left and right) back to the residual that
// produces it, through every pass; the passes are not changed.
void residual_for(const std::vector<PassModel> &passes, int32_t *frame);

// The decoder's reconstruction of one frame from its residuals; adapts the weights and moves
// the histories on. False when a weight leaves the 16-bit range, where the decoder's stored
// weights no longer follow its working weights.
bool reconstruct(std::vector<PassModel> &passes, int32_t *frame);

} // namespace wvw
