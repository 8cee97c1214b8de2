#include "test_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

WavpackPlugin &loaded_plugin()
{
    static WavpackPlugin plugin;
    static bool loaded = [] {
        if (!plugin.load(TALVERN_PLUGIN_PATH)) {
            std::fprintf(stderr, "cannot load %s: %s\n", TALVERN_PLUGIN_PATH, plugin.error.c_str());
            std::abort();
        }
        return true;
    }();
    (void)loaded;
    return plugin;
}

std::string corpus_dir()
{
    struct stat info;
    std::string dir = TALVERN_CORPUS_DIR;
    if (stat((dir + "/MANIFEST.tsv").c_str(), &info) != 0)
        return {};
    return dir;
}
