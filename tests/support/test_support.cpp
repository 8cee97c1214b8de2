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

std::vector<uint8_t> read_all_bytes(TalvernAudioCodec *codec, unsigned long read_size)
{
    TalvernStream *face = codec;
    std::vector<uint8_t> pcm;
    std::vector<uint8_t> piece(read_size);
    for (;;) {
        const unsigned long got = face->ReadBytes(read_size, piece.data());
        pcm.insert(pcm.end(), piece.begin(), piece.begin() + static_cast<long>(got));
        if (got < read_size)
            return pcm;
    }
}
