// Where the plug-in is when none is named: found from the executable's own path.
#pragma once

#include <string>

// The installed layout (PREFIX/bin/talvern-decode, PREFIX/lib/talvern/...) is tried first, then the
// build tree's; the first that exists is returned as a full path, or "" when neither does.
std::string default_plugin_path();
