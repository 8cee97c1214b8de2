// Decorrelation passes, forward and backward, from their definitions.
#include "passes.h"

namespace wvw {

namespace {

int32_t wrap(int64_t value)
{
    // Going through unsigned keeps the low 32 bits, so 2^31 becomes -2^31. Both directions of a
    // pass must wrap alike, or extreme samples would not come back.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// How many outputs a ring pass looks back.
int span(const PassModel &pass)
{
    return pass.term > 0 ? pass.term : 8 + pass.term;
}

// The source of a pass that predicts a channel from its own outputs.
int32_t own_source(const PassModel &pass, int ch)
{
    const std::array<int32_t, 8> &h = pass.history[static_cast<size_t>(ch)];
    if (pass.term == 17 || pass.term == 18)
        return extrapolate(pass.term, h[0], h[1]);
    // In a ring the oldest output sits at [0], which is the one made span(pass) frames ago.
    return h[0];
}

// This must follow the use of own_source for the frame, since it moves the value that was read
// there.
void push_own(PassModel &pass, int ch, int32_t output)
{
    std::array<int32_t, 8> &h = pass.history[static_cast<size_t>(ch)];
    if (pass.term == 17 || pass.term == 18) {
        h[1] = h[0];
        h[0] = output;
        return;
    }
    // The ring is shifted instead of indexed: with term 3 an output enters at [2] and reaches [0]
    // two frames later, ready to predict the third frame after its own.
    const int n = span(pass);
    for (int i = 0; i + 1 < n; ++i)
        h[static_cast<size_t>(i)] = h[static_cast<size_t>(i) + 1];
    if (n > 0)
        h[static_cast<size_t>(n) - 1] = output;
}

bool in_range(int32_t weight)
{
    return weight >= -32768 && weight <= 32767;
}

} // namespace

int32_t predict(int32_t weight, int32_t source)
{
    // A weight of 1024 stands for one, and 512 rounds the division: weight 512 and source 100 give
    // 51712 >> 10 = 50.
    if (source >= -32768 && source <= 32767)
        return wrap(int64_t{weight} * source + 512) >> 10;
    // Each half of the source is scaled by 2^9, and the last bit is rounded off after the sum.
    // Source 65536 at weight 1024 has low 0 and high 128, so 131073 >> 1 gives 65536 again.
    const int32_t low = wrap(int64_t{source & 0xFFFF} * weight) >> 9;
    const int32_t high = (source & ~0xFFFF) >> 9;
    // The sum is unsigned so that overflow wraps instead of being undefined.
    const uint32_t sum =
        static_cast<uint32_t>(low) + static_cast<uint32_t>(high) * static_cast<uint32_t>(weight) + 1;
    return static_cast<int32_t>(sum) >> 1;
}

int32_t adapted_weight(int32_t weight, int delta, int32_t source, int32_t residual, bool clipped)
{
    if (source == 0 || residual == 0)
        return weight;
    // The exclusive or has its top bit clear when both signs match.
    const bool agree = (source ^ residual) >= 0;
    const int32_t moved = wrap(int64_t{weight} + (agree ? delta : -delta));
    // Only a move outward is clipped: with delta 2, 1023 goes to 1024, and a disagreement then
    // takes it to 1022.
    if (clipped && agree && moved > 1024)
        return 1024;
    if (clipped && !agree && moved < -1024)
        return -1024;
    return moved;
}

int32_t extrapolate(int term, int32_t newer, int32_t older)
{
    if (term == 17)
        return wrap(int64_t{2} * newer - older);
    // Wrapping comes before the shift, so an overflow changes the result's sign as 32-bit
    // arithmetic would. Outputs 10 and then 6 before it give (30 - 6) >> 1 = 12, against 14 for
    // term 17.
    return wrap(int64_t{3} * newer - older) >> 1;
}

std::vector<PassModel> passes_as_stored(const std::vector<PassPlan> &passes, bool mono)
{
    std::vector<PassModel> models;
    for (auto it = passes.rbegin(); it != passes.rend(); ++it) {
        PassModel model;
        model.term = it->term;
        model.delta = it->delta;
        model.mono = mono;
        // Weights and histories go through their stored forms and back, so that the model begins
        // with the rounded values a decoder reads and not with the exact ones in the plan.
        model.weight[0] = restored_weight(store_weight(it->weight_a));
        model.weight[1] = mono ? 0 : restored_weight(store_weight(it->weight_b));
        // Only the values the stored form carries are filled in; the rest of the history stays
        // zero.
        int stored = 0;
        if (model.term == 17 || model.term == 18)
            stored = 2;
        else if (model.term < 0)
            stored = 1;
        else
            stored = model.term;
        for (int i = 0; i < stored; ++i) {
            model.history[0][static_cast<size_t>(i)] =
                exp2s(store_log(it->history_a[static_cast<size_t>(i)]));
            if (!mono)
                model.history[1][static_cast<size_t>(i)] =
                    exp2s(store_log(it->history_b[static_cast<size_t>(i)]));
        }
        models.push_back(model);
    }
    return models;
}

// Weights and histories are copied exactly; rounding happens when they are next stored, so the
// next block's model should again come from passes_as_stored.
std::vector<PassPlan> passes_to_store(const std::vector<PassModel> &models)
{
    std::vector<PassPlan> passes;
    for (auto it = models.rbegin(); it != models.rend(); ++it) {
        PassPlan pass;
        pass.term = it->term;
        pass.delta = it->delta;
        pass.weight_a = it->weight[0];
        pass.weight_b = it->weight[1];
        pass.history_a = it->history[0];
        pass.history_b = it->history[1];
        passes.push_back(pass);
    }
    return passes;
}

// The last pass applied is undone first, because its output is the frame given here. The weights
// must be those from before this frame, so reconstruct may run on the residuals only afterwards.
void residual_for(const std::vector<PassModel> &passes, int32_t *frame)
{
    for (auto it = passes.rbegin(); it != passes.rend(); ++it) {
        const PassModel &pass = *it;
        if (pass.mono) {
            frame[0] = wrap(int64_t{frame[0]} - predict(pass.weight[0], own_source(pass, 0)));
            continue;
        }
        // Both outputs are read before either is overwritten, as terms -1 and -2 predict one
        // channel from the other's output in the same frame.
        const int32_t left = frame[0], right = frame[1];
        int32_t left_source, right_source;
        switch (pass.term) {
        case -1:
            left_source = pass.history[0][0];
            right_source = left;
            break;
        case -2:
            right_source = pass.history[1][0];
            left_source = right;
            break;
        case -3:
            left_source = pass.history[0][0];
            right_source = pass.history[1][0];
            break;
        default:
            left_source = own_source(pass, 0);
            right_source = own_source(pass, 1);
        }
        frame[0] = wrap(int64_t{left} - predict(pass.weight[0], left_source));
        frame[1] = wrap(int64_t{right} - predict(pass.weight[1], right_source));
    }
}

// A weight out of range does not stop the work: the frame and the remaining passes are still
// completed, and only the result tells of it.
bool reconstruct(std::vector<PassModel> &passes, int32_t *frame)
{
    bool ok = true;
    for (PassModel &pass : passes) {
        if (pass.mono || pass.term > 0) {
            const int channels = pass.mono ? 1 : 2;
            for (int ch = 0; ch < channels; ++ch) {
                const int32_t source = own_source(pass, ch);
                const int32_t residual = frame[ch];
                // The order matters: predict with the old weight, adapt it by the same source and
                // the incoming residual, then push the output. Adapting first would break the
                // match with residual_for.
                frame[ch] = wrap(int64_t{predict(pass.weight[static_cast<size_t>(ch)], source)} + residual);
                pass.weight[static_cast<size_t>(ch)] =
                    adapted_weight(pass.weight[static_cast<size_t>(ch)], pass.delta, source, residual, false);
                push_own(pass, ch, frame[ch]);
            }
        } else {
            const int32_t left_in = frame[0], right_in = frame[1];
            int32_t &wa = pass.weight[0], &wb = pass.weight[1];
            int32_t left, right;
            // Term -2 needs the finished right output to predict left, so right is rebuilt first.
            // Terms -1 and -3 begin with left, which -1 then uses for right.
            if (pass.term == -2) {
                const int32_t right_source = pass.history[1][0];
                right = wrap(int64_t{predict(wb, right_source)} + right_in);
                wb = adapted_weight(wb, pass.delta, right_source, right_in, true);
                left = wrap(int64_t{predict(wa, right)} + left_in);
                wa = adapted_weight(wa, pass.delta, right, left_in, true);
            } else {
                const int32_t left_source = pass.history[0][0];
                left = wrap(int64_t{predict(wa, left_source)} + left_in);
                wa = adapted_weight(wa, pass.delta, left_source, left_in, true);
                const int32_t right_source = pass.term == -1 ? left : pass.history[1][0];
                right = wrap(int64_t{predict(wb, right_source)} + right_in);
                wb = adapted_weight(wb, pass.delta, right_source, right_in, true);
            }
            // The outputs are stored crosswise, so each channel finds the other's last output at
            // its own index in the next frame.
            pass.history[0][0] = right;
            pass.history[1][0] = left;
            frame[0] = left;
            frame[1] = right;
        }
        ok = ok && in_range(pass.weight[0]) && in_range(pass.weight[1]);
    }
    return ok;
}

} // namespace wvw
