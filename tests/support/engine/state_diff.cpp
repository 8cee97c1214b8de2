/*
 * Compares engine states field by field and answers with a line naming the first mismatch, or with
 * an empty string when there is none, so a test can expect "" and get a readable failure. The
 * helpers for entropy state and pass records list got and want under a name and leave the search
 * to first_difference. Lists of passes and value buffers are searched by index.
 */
#include "state_diff.h"

// The order of the list decides which mismatch is reported, as later ones are not looked at. An
// empty list counts as equal.
std::string first_difference(const std::vector<FieldPair> &fields)
{
    for (const FieldPair &f : fields)
        if (f.got != f.want)
            return f.name + ": got " + std::to_string(f.got) + ", want " + std::to_string(f.want);
    return "";
}

std::string entropy_difference(const EntropyState &got, const EntropyState &want)
{
    std::vector<FieldPair> fields;
    for (int ch = 0; ch < 2; ++ch) {
        // The channel is the last index of each array, so the suffix completes a name such as
        // median[2][1].
        const std::string at = "[" + std::to_string(ch) + "]";
        fields.push_back({"bitrate_delta" + at, got.bitrate_delta[ch], want.bitrate_delta[ch]});
        fields.push_back({"bitrate_acc" + at, got.bitrate_acc[ch], want.bitrate_acc[ch]});
        for (int k = 0; k < 3; ++k)
            fields.push_back(
                {"median[" + std::to_string(k) + "]" + at, got.median[k][ch], want.median[k][ch]});
        fields.push_back({"slow_level" + at, got.slow_level[ch], want.slow_level[ch]});
        fields.push_back({"error_limit" + at, got.error_limit[ch], want.error_limit[ch]});
    }
    fields.push_back({"hold_one", got.hold_one, want.hold_one});
    fields.push_back({"zero_run", got.zero_run, want.zero_run});
    fields.push_back({"hold_zero", got.hold_zero, want.hold_zero});
    return first_difference(fields);
}

// Returns the list without comparing it, which leaves the search to the caller. Cursor and end are
// given as offsets from each reader's own buffer start, so two readers over separate copies of the
// same bytes compare equal.
std::vector<FieldPair> reader_fields(const bs &got, const bs &want)
{
    return {
        {"cursor", got.cursor - got.buf_start, want.cursor - want.buf_start},
        {"window", got.buf_end - got.buf_start, want.buf_end - want.buf_start},
        {"bit_buffer", got.bit_buffer, want.bit_buffer},
        {"pending_bits", got.pending_bits, want.pending_bits},
        {"error", got.error, want.error},
        {"file_bytes_left", got.file_bytes_left, want.file_bytes_left},
    };
}

std::string record_difference(const DecorrPass &got, const DecorrPass &want)
{
    std::vector<FieldPair> fields = {
        {"term", got.term, want.term},
        {"delta", got.delta, want.delta},
        {"weight_A", got.weight_A, want.weight_A},
        {"weight_B", got.weight_B, want.weight_B},
    };
    // All MAX_TERM slots are compared, including those the term does not use, so a stray write
    // into one is reported.
    for (int j = 0; j < MAX_TERM; j++) {
        fields.push_back({"samples_A[" + std::to_string(j) + "]", got.samples_A[j], want.samples_A[j]});
        fields.push_back({"samples_B[" + std::to_string(j) + "]", got.samples_B[j], want.samples_B[j]});
    }
    return first_difference(fields);
}

std::string passes_difference(const std::vector<DecorrPass> &got, const std::vector<DecorrPass> &want)
{
    // The count comes from got, so want must hold at least as many records.
    for (size_t i = 0; i < got.size(); i++) {
        const std::string d = record_difference(got[i], want[i]);
        if (!d.empty())
            return "pass " + std::to_string(i) + " " + d;
    }
    return "";
}

std::string buffer_difference(const std::vector<int32_t> &got, const std::vector<int32_t> &want)
{
    // The sizes are compared first because the loop indexes both buffers by got's size.
    if (got.size() != want.size())
        return "size: got " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    // The index counts single values, not frames: in interleaved stereo, value 5 is the right
    // sample of frame 2.
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i])
            return "value " + std::to_string(i) + ": got " + std::to_string(got[i]) + ", want " +
                   std::to_string(want[i]);
    return "";
}
