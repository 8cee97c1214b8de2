// A plain model of the decorrelation passes, the reference the engine's passes are compared with
// on random data: it keeps every output of a pass in a list and looks each prediction source up
// in it, with the arithmetic of one pass shared with the writer (passes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wavpack.h"

enum class Routine { stereo, stereo_cont, mono };

const char *routine_name(Routine routine);

struct PassListModel {
    DecorrPass record;
    std::vector<int32_t> left, right; // this pass's outputs, oldest first
};

// Runs one pass of the model over count frames starting at values[first], as the routine runs
// it, and leaves the record as the routine must. For the continuation the history is the 8
// frames before first; otherwise it comes from the record.
void run_model(PassListModel &model, std::vector<int32_t> &values, size_t first, int count, Routine routine);
