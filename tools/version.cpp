// Loads the plug-in as a host does and prints its version.
#include <cstdio>

#include "plugin_loader.h"

int main()
{
    WavpackPlugin plugin;
    if (!plugin.load(TALVERN_PLUGIN_PATH)) {
        std::fprintf(stderr, "talvern-version: %s\n", plugin.error.c_str());
        return 1;
    }
    std::printf("%s\n", plugin.GetPluginVersion());
    return 0;
}
