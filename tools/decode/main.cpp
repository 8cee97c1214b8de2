// talvern-decode: decodes WavPack 4 files to WAV or raw PCM through the Talvern WavPack plug-in,
// loaded and driven exactly as any host drives it.
#include <cstdio>
#include <string>

#include "batch.h"
#include "options.h"
#include "output_file.h"
#include "plugin_location.h"
#include "transcode.h"

namespace {

// Also returned when the plug-in cannot be loaded, before any input is tried.
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Loads the plug-in named by --plugin or else the default one, and prints the reason itself when
// that fails. path is filled in for the caller, which shows it with --version.
bool load_plugin(WavpackPlugin &plugin, const Options &options, std::string &path)
{
    path = options.plugin.empty() ? default_plugin_path() : options.plugin;
    if (path.empty()) {
        std::fprintf(stderr, "talvern-decode: no plug-in beside this program: name one with --plugin PATH\n");
        return false;
    }
    if (!plugin.load(path.c_str())) {
        std::fprintf(stderr, "talvern-decode: cannot load the plug-in %s: %s\n", path.c_str(),
                     plugin.error.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    const std::string usage_error = parse_options(argc, argv, options);
    if (!usage_error.empty()) {
        std::fprintf(stderr, "talvern-decode: %s (--help lists the options)\n", usage_error.c_str());
        return EXIT_USAGE;
    }
    // Answered before the plug-in is loaded, so the help works without one.
    if (options.action == Action::help) {
        std::fputs(usage_text, stdout);
        return 0;
    }

    WavpackPlugin plugin;
    std::string plugin_path;
    if (!load_plugin(plugin, options, plugin_path))
        return EXIT_SOME_FAILED;
    // Needs the loaded plug-in, since the version printed is the plug-in's own.
    if (options.action == Action::version) {
        std::printf("talvern-decode with TalvernAudioCodecWAVPACK %s (%s)\n", plugin.GetPluginVersion(),
                    plugin_path.c_str());
        return 0;
    }

    // One codec is made for the whole batch and handed on in host; a forked child gets its own
    // copy with the rest of the memory. It is destroyed only after run_batch has returned.
    TalvernAudioCodec *codec = plugin.CreateCodec();
    install_output_cleanup();
    const Host host{plugin, codec, options};
    const bool all_done = run_batch(host, options.inputs, options.jobs);
    plugin.DestroyCodec(codec);
    return all_done ? 0 : EXIT_SOME_FAILED;
}
