/*
 * Follows the /proc link to the executable and tries two paths relative to its folder, so the
 * result does not depend on the working directory.
 */
#include "plugin_location.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {

std::string executable_folder()
{
    char path[PATH_MAX];
    // readlink adds no terminator, so the length it returns bounds the string.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    const std::string executable(path, static_cast<size_t>(length));
    return executable.substr(0, executable.rfind('/') + 1);
}

} // namespace

std::string default_plugin_path()
{
    const std::string folder = executable_folder();
    if (folder.empty())
        return "";
    for (const char *relative : {TALVERN_INSTALLED_PLUGIN, TALVERN_BUILD_PLUGIN}) {
        const std::string candidate = folder + relative;
        char resolved[PATH_MAX];
        // realpath fails for a path that does not exist, which makes it the existence test too.
        if (realpath(candidate.c_str(), resolved))
            return resolved;
    }
    return "";
}
