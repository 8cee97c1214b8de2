/*
 * Maps output formats to their names, titles and extensions through one table, scanned in both
 * directions. The aliases in the second table are tried only after the formats' own extensions and
 * only when reading a path, so format_extension never returns one. A lookup that finds nothing
 * returns false and leaves the caller's format as it was.
 */
#include "output_format.h"

#include <strings.h>

#include <cstring>

namespace {

struct Entry {
    OutputFormat format;
    const char *name;
    const char *title;
    const char *extension;
};

constexpr Entry entries[] = {
    {OutputFormat::wav, "wav", "WAV", ".wav"},     {OutputFormat::rf64, "rf64", "RF64", ".rf64"},
    {OutputFormat::flac, "flac", "FLAC", ".flac"}, {OutputFormat::aiff, "aiff", "AIFF", ".aiff"},
    {OutputFormat::caf, "caf", "CAF", ".caf"},     {OutputFormat::w64, "w64", "W64", ".w64"},
    {OutputFormat::raw, "raw", "raw PCM", ".raw"},
};

// Extensions beyond each format's own that other tools write.
constexpr struct {
    const char *extension;
    OutputFormat format;
} other_extensions[] = {
    {".aif", OutputFormat::aiff}, {".aifc", OutputFormat::aiff}, {".pcm", OutputFormat::raw}};

// Falls back to the first row, WAV, for a value without a row, so a new format needs its own.
const Entry &entry(OutputFormat format)
{
    for (const Entry &e : entries)
        if (e.format == format)
            return e;
    return entries[0];
}

std::string last_component(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool format_from_name(const std::string &name, OutputFormat &format)
{
    for (const Entry &e : entries)
        if (strcasecmp(name.c_str(), e.name) == 0) {
            format = e.format;
            return true;
        }
    return false;
}

// The dot must be neither first nor last in the name: ".flac" and "out." have no extension, and in
// "a.b/out" the folder's dot does not count.
bool has_extension(const std::string &path)
{
    const std::string name = last_component(path);
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && dot + 1 < name.size();
}

bool format_from_extension(const std::string &path, OutputFormat &format)
{
    if (!has_extension(path))
        return false;
    const std::string name = last_component(path);
    // has_extension has made sure of a dot, so rfind gives a valid offset. The pointer reaches
    // into name; "a.tar.FLAC" leaves ".FLAC".
    const char *extension = name.c_str() + name.rfind('.');
    for (const Entry &e : entries)
        if (strcasecmp(extension, e.extension) == 0) {
            format = e.format;
            return true;
        }
    for (const auto &other : other_extensions)
        if (strcasecmp(extension, other.extension) == 0) {
            format = other.format;
            return true;
        }
    return false;
}

const char *format_extension(OutputFormat format)
{
    return entry(format).extension;
}

const char *format_title(OutputFormat format)
{
    return entry(format).title;
}

std::string format_names()
{
    std::string names;
    for (const Entry &e : entries)
        names += (names.empty() ? "" : ", ") + std::string(e.name);
    return names;
}
