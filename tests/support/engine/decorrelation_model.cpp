/*
 * Turns residuals into outputs in place, one pass and one frame at a time: predict from earlier
 * outputs, add the residual, adapt the weight. The record's sample slots are first unrolled into
 * two lists, oldest first, so a source is found by counting back from the end. After the loop the
 * weights and the newest outputs go back into the record, which carries the state to the next
 * call. The continuation differs only in taking its history from the value buffer and its lag
 * straight from the term.
 */
#include "decorrelation_model.h"

#include "passes.h"

namespace {

// Keeps the low 32 bits, so a sum that leaves the range wraps without signed overflow: 2147483648
// becomes -2147483648.
int32_t wrap(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// How far back a positive term looks: the ring's k = term & 7 reads the slot written 8 frames
// ago when it is 0. The continuation reads x(f - term) literally.
int lag_of(int term, Routine routine)
{
    if (routine == Routine::stereo_cont)
        return term;
    return (term & 7) == 0 ? 8 : term & 7;
}

// The history of the record as outputs in frame order. Ring slot (i + term) & 7 holds the i-th
// oldest of the last 8 outputs.
void load_history(PassListModel &model, int term)
{
    const DecorrPass &p = model.record;
    if (term == 17 || term == 18) {
        // Slot 0 holds the newest output and slot 1 the one before, so they are swapped to put the
        // oldest first.
        model.left = {p.samples_A[1], p.samples_A[0]};
        model.right = {p.samples_B[1], p.samples_B[0]};
    } else if (term < 0) {
        // The slots are crossed for negative terms, since each channel is predicted from the
        // other: samples_A holds the right channel's last output and samples_B the left's.
        model.left = {p.samples_B[0]};
        model.right = {p.samples_A[0]};
    } else {
        model.left.clear();
        model.right.clear();
        for (int i = 0; i < 8; i++) {
            model.left.push_back(p.samples_A[(i + term) & 7]);
            model.right.push_back(p.samples_B[(i + term) & 7]);
        }
    }
}

void store_history(PassListModel &model, int term, bool stereo)
{
    DecorrPass &p = model.record;
    const auto &l = model.left;
    const auto &r = model.right;
    if (term == 17 || term == 18) {
        p.samples_A[0] = l.end()[-1];
        p.samples_A[1] = l.end()[-2];
        if (stereo) {
            p.samples_B[0] = r.end()[-1];
            p.samples_B[1] = r.end()[-2];
        }
    } else if (term == -1) {
        // Only the right output is stored. With term -1 the right channel is predicted from the
        // left output of the same frame, so no earlier left output is needed; term -2 is the
        // mirror case.
        p.samples_A[0] = r.back();
    } else if (term == -2) {
        p.samples_B[0] = l.back();
    } else if (term == -3) {
        p.samples_A[0] = r.back();
        p.samples_B[0] = l.back();
    } else {
        // At least eight outputs are in the list even for a count of 0, because loading put them
        // there. The slots are those load_history reads: for term 3 the oldest goes to slot 3 and
        // the newest to slot 2.
        for (int i = 0; i < 8; i++) {
            p.samples_A[(i + term) & 7] = l.end()[i - 8];
            if (stereo)
                p.samples_B[(i + term) & 7] = r.end()[i - 8];
        }
    }
}

int32_t positive_source(const std::vector<int32_t> &h, int term, int lag, int32_t residual)
{
    if (term == 17 || term == 18)
        return wvw::extrapolate(term, h.end()[-1], h.end()[-2]);
    // A lag of 0 arises only from term 0 in the continuation. That position is the frame being
    // decoded, whose place in the buffer still holds its residual.
    return lag == 0 ? residual : h.end()[-lag];
}

} // namespace

const char *routine_name(Routine routine)
{
    switch (routine) {
    case Routine::stereo:
        return "stereo";
    case Routine::stereo_cont:
        return "stereo_cont";
    case Routine::mono:
        return "mono";
    }
    return "";
}

void run_model(PassListModel &model, std::vector<int32_t> &values, size_t first, int count, Routine routine)
{
    DecorrPass &p = model.record;
    const bool stereo = routine != Routine::mono;
    const int channels = stereo ? 2 : 1;
    int term = p.term;
    // In mono there is no other channel, so a negative term is masked to a positive one: -1
    // becomes 7, -2 becomes 6, -3 becomes 5. The record keeps its own term.
    if (!stereo && term < 0)
        term &= 7;
    if (routine == Routine::stereo_cont) {
        model.left.assign(8, 0);
        model.right.assign(8, 0);
        // Needs first to be at least 16, as it reads the eight interleaved stereo frames just
        // before it.
        for (int i = 0; i < 8; i++) {
            model.left[i] = values[first - 16 + 2 * i];
            model.right[i] = values[first - 15 + 2 * i];
        }
    } else {
        load_history(model, term);
    }

    int32_t wA = p.weight_A, wB = p.weight_B;
    const int delta = p.delta;
    const int lag = lag_of(term, routine);
    for (int f = 0; f < count; f++) {
        int32_t &vl = values[first + size_t(f) * channels];
        // The residual is copied before vl is overwritten, because the weight is adapted from the
        // residual and not from the output.
        const int32_t rl = vl;
        if (!stereo) {
            const int32_t s = positive_source(model.left, term, lag, rl);
            vl = wrap(int64_t{wvw::predict(wA, s)} + rl);
            wA = wvw::adapted_weight(wA, delta, s, rl, false);
            model.left.push_back(vl);
            continue;
        }
        int32_t &vr = values[first + size_t(f) * 2 + 1];
        const int32_t rr = vr;
        const int32_t prev_left = model.left.back(), prev_right = model.right.back();
        int32_t nl, nr, sl, sr;
        switch (term) {
        case -1:
            // The left output has to be ready first, since it is the source for the right channel
            // in the same frame. Term -2 reverses the order, and term -3 uses the previous frame
            // for both.
            sl = prev_right;
            nl = wrap(int64_t{wvw::predict(wA, sl)} + rl);
            sr = nl;
            nr = wrap(int64_t{wvw::predict(wB, sr)} + rr);
            break;
        case -2:
            sr = prev_left;
            nr = wrap(int64_t{wvw::predict(wB, sr)} + rr);
            sl = nr;
            nl = wrap(int64_t{wvw::predict(wA, sl)} + rl);
            break;
        case -3:
            sl = prev_right;
            sr = prev_left;
            nl = wrap(int64_t{wvw::predict(wA, sl)} + rl);
            nr = wrap(int64_t{wvw::predict(wB, sr)} + rr);
            break;
        default:
            sl = positive_source(model.left, term, lag, rl);
            sr = positive_source(model.right, term, lag, rr);
            nl = wrap(int64_t{wvw::predict(wA, sl)} + rl);
            nr = wrap(int64_t{wvw::predict(wB, sr)} + rr);
            break;
        }
        wA = wvw::adapted_weight(wA, delta, sl, rl, term < 0);
        wB = wvw::adapted_weight(wB, delta, sr, rr, term < 0);
        vl = nl;
        vr = nr;
        model.left.push_back(nl);
        model.right.push_back(nr);
    }
    // The weights are held in 32 bits during the run and narrowed only here. A mono run leaves
    // weight_B as it was.
    p.weight_A = static_cast<int16_t>(wA);
    if (stereo)
        p.weight_B = static_cast<int16_t>(wB);
    store_history(model, term, stereo);
}
