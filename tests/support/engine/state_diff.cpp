#include "state_diff.h"

std::string first_difference(const std::vector<FieldPair> &fields)
{
    for (const FieldPair &f : fields)
        if (f.got != f.want)
            return f.name + ": got " + std::to_string(f.got) + ", want " + std::to_string(f.want);
    return "";
}

std::string record_difference(const DecorrPass &got, const DecorrPass &want)
{
    std::vector<FieldPair> fields = {
        {"term", got.term, want.term},
        {"delta", got.delta, want.delta},
        {"weight_A", got.weight_A, want.weight_A},
        {"weight_B", got.weight_B, want.weight_B},
    };
    for (int j = 0; j < MAX_TERM; j++) {
        fields.push_back({"samples_A[" + std::to_string(j) + "]", got.samples_A[j], want.samples_A[j]});
        fields.push_back({"samples_B[" + std::to_string(j) + "]", got.samples_B[j], want.samples_B[j]});
    }
    return first_difference(fields);
}

std::string passes_difference(const std::vector<DecorrPass> &got, const std::vector<DecorrPass> &want)
{
    for (size_t i = 0; i < got.size(); i++) {
        const std::string d = record_difference(got[i], want[i]);
        if (!d.empty())
            return "pass " + std::to_string(i) + " " + d;
    }
    return "";
}

std::string buffer_difference(const std::vector<int32_t> &got, const std::vector<int32_t> &want)
{
    if (got.size() != want.size())
        return "size: got " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i])
            return "value " + std::to_string(i) + ": got " + std::to_string(got[i]) + ", want " +
                   std::to_string(want[i]);
    return "";
}
