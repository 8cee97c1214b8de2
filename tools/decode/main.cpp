// talvern-decode: decodes WavPack 4 files to WAV or raw PCM through the Talvern WavPack plug-in,
// loaded and driven exactly as any host drives it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "batch.h"
#include "distinct_outputs.h"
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

// Every write to standard output is checked once, as it closes: a buffered write that failed
// (a full disk, a closed pipe's EPIPE where SIGPIPE is ignored) turns the status into a failure.
int closing_standard_output(int status)
{
    errno = 0;
    const bool failed_before = std::ferror(stdout) != 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flush_error = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (flushed && closed && !failed_before)
        return status;
    const int cause = !flushed ? flush_error : !closed ? errno : 0;
    std::fprintf(stderr, "talvern-decode: cannot write standard output: %s\n",
                 cause ? std::strerror(cause) : "a write failed");
    return EXIT_SOME_FAILED;
}

int run(int argc, char **argv)
{
    Options options;
    const std::string usage_error = parse_options(argc, argv, options);
    if (!usage_error.empty()) {
        std::fprintf(stderr, "talvern-decode: %s (--help lists the options)\n", usage_error.c_str());
        return EXIT_USAGE;
    }
    if (options.action == Action::help) {
        std::fputs(usage_text, stdout);
        return 0;
    }

    WavpackPlugin plugin;
    std::string plugin_path;
    if (!load_plugin(plugin, options, plugin_path))
        return EXIT_SOME_FAILED;
    if (options.action == Action::version) {
        std::printf("talvern-decode with TalvernAudioCodecWAVPACK %s (%s)\n", plugin.GetPluginVersion(),
                    plugin_path.c_str());
        return 0;
    }

    install_output_cleanup();
    if (!outputs_are_distinct(options))
        return EXIT_SOME_FAILED;
    TalvernAudioCodec *codec = plugin.CreateCodec();
    const Host host{plugin, codec, options};
    const bool all_done = run_batch(host, options.inputs, options.jobs);
    plugin.DestroyCodec(codec);
    return all_done ? 0 : EXIT_SOME_FAILED;
}

} // namespace

int main(int argc, char **argv)
{
    return closing_standard_output(run(argc, argv));
}
