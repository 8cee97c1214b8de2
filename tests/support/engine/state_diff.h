// The first field in which two records differ, as text ("" when they are equal), for tests that
// compare an optimised routine with its plain reference on the whole state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wavpack.h"

// One field of two records, by name.
struct FieldPair {
    std::string name;
    long long got;
    long long want;
};

// The first of the fields whose values differ, as "name: got G, want W".
std::string first_difference(const std::vector<FieldPair> &fields);

std::string entropy_difference(const EntropyState &got, const EntropyState &want);
// The fields of the reader record, its pointers taken relative to its window.
std::vector<FieldPair> reader_fields(const bs &got, const bs &want);
std::string record_difference(const DecorrPass &got, const DecorrPass &want);
std::string passes_difference(const std::vector<DecorrPass> &got, const std::vector<DecorrPass> &want);
std::string buffer_difference(const std::vector<int32_t> &got, const std::vector<int32_t> &want);
