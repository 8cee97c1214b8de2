/*
 * Turns the tab-separated manifest into rows. The first line gives the column names, which one
 * Columns keeps for the whole read while its values are replaced for each later line. Fields are
 * then fetched by name, so the columns may stand in any order. corpus_rows filters the result by
 * the expected outcome.
 */
#include "manifest.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace {

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    // Empty fields between two tabs are kept, so values stay aligned with names, but nothing is
    // added after a tab that ends the line.
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

struct Columns {
    std::vector<std::string> names;
    std::vector<std::string> values;

    std::string text(const char *name) const
    {
        // Bounded by both lists, since a line may hold fewer fields than the header; a missing
        // column reads as empty, like "-".
        for (size_t i = 0; i < names.size() && i < values.size(); ++i)
            if (names[i] == name)
                return values[i] == "-" ? std::string() : values[i];
        return {};
    }

    uint32_t number(const char *name) const
    {
        // strtoul gives 0 for an empty text, so a missing column, "-" and "0" all yield the same
        // number.
        return static_cast<uint32_t>(std::strtoul(text(name).c_str(), nullptr, 10));
    }
};

} // namespace

std::vector<ManifestRow> read_manifest(const std::string &dir)
{
    std::vector<ManifestRow> rows;
    std::ifstream in(dir + "/MANIFEST.tsv");
    std::string line;
    if (!std::getline(in, line))
        return rows;

    Columns columns{split_tabs(line), {}};
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        columns.values = split_tabs(line);
        ManifestRow row;
        row.file = columns.text("file");
        row.path = dir + "/" + row.file;
        // Any text but "open", a missing column included, marks the file as one to be refused.
        row.opens = columns.text("expect") == "open";
        row.sample_rate = columns.number("sample_rate");
        row.num_channels = columns.number("num_channels");
        row.bits_per_sample = columns.number("bits_per_sample");
        row.bytes_per_sample = columns.number("bytes_per_sample");
        row.total_samples = columns.number("total_samples");
        row.duration_ms = columns.number("duration_ms");
        row.frames = columns.number("frames");
        row.crc_errors = columns.number("crc_errors");
        row.pcm_md5 = columns.text("pcm_md5");
        row.error_line = columns.text("error_line");
        row.note = columns.text("note");
        row.source = columns.text("source");
        rows.push_back(row);
    }
    return rows;
}

std::vector<ManifestRow> corpus_rows(bool opens)
{
    std::vector<ManifestRow> rows;
    for (const ManifestRow &row : read_manifest(corpus_dir()))
        if (row.opens == opens)
            rows.push_back(row);
    return rows;
}
