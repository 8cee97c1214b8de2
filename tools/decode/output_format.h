// The audio file formats talvern-decode writes, by name and by file name extension.
#pragma once

#include <string>

enum class OutputFormat { wav, rf64, flac, aiff, caf, w64, raw };

// The format a --format name stands for (wav, rf64, flac, aiff, caf, w64, raw; any case); false when
// none does.
bool format_from_name(const std::string &name, OutputFormat &format);
// The format an output file's extension names; false for a name without one of the known
// extensions.
bool format_from_extension(const std::string &path, OutputFormat &format);
// Whether the path's last component has an extension at all ("out.mp3" has, "/dev/null" has not).
bool has_extension(const std::string &path);

// The extension an output of the format is named with when the input's name gives it: ".flac".
const char *format_extension(OutputFormat format);
// How the format is called in messages: "FLAC".
const char *format_title(OutputFormat format);
// The names --format takes, for messages: "wav, rf64, flac, aiff, caf, w64, raw".
std::string format_names();
