#include "options.h"

#include <getopt.h>

#include <algorithm>

const char usage_text[] =
    "Usage: talvern-decode [options] FILE.wv...\n"
    "Decodes WavPack 4 files through the Talvern WavPack plug-in; FILE.wv becomes FILE.wav beside it.\n"
    "Each input is read once, front to back: FIFOs and pipes work, and \"-\" reads standard input.\n"
    "\n"
    "  -o OUT         write the output of the single input to OUT (\"-\": standard output)\n"
    "  -d DIR         write the outputs into the folder DIR\n"
    "  -f             replace outputs that already exist\n"
    "  --raw          write the bare PCM bytes (little-endian, interleaved) instead of WAV; FILE.raw\n"
    "  --info         print each stream's format without decoding\n"
    "  --verify       decode without writing; report frames, checksum errors, length, MD5\n"
    "  -q             print nothing but failures\n"
    "  --plugin PATH  load the plug-in from PATH instead of the one installed beside this program\n"
    "  --help         print this help\n"
    "  --version      print the plug-in's version\n"
    "\n"
    "Outputs are written to a temporary file and renamed into place when complete.\n"
    "Exit status: 0 every input decoded completely and passed every check that could run;\n"
    "1 some input failed or is not the whole original (checksum errors, cut short, MD5\n"
    "mismatch, channels left out); 2 usage error.\n";

namespace {

enum LongOption { RAW = 256, INFO, VERIFY, PLUGIN, HELP, VERSION };

const option long_options[] = {
    {"raw", no_argument, nullptr, RAW},
    {"info", no_argument, nullptr, INFO},
    {"verify", no_argument, nullptr, VERIFY},
    {"plugin", required_argument, nullptr, PLUGIN},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

std::string unknown_option(int argc, char **argv)
{
    if (optopt && optopt < RAW)
        return std::string("unknown option -") + static_cast<char>(optopt);
    const int index = optind - 1;
    return std::string("unknown option ") + (index > 0 && index < argc ? argv[index] : "");
}

std::string check_combination(const Options &options)
{
    if (options.inputs.empty())
        return "no input file";
    const bool writes = options.action == Action::decode;
    if (!writes && (options.raw || options.force || !options.output.empty() || !options.directory.empty()))
        return "--info and --verify write no output: -o, -d, -f and --raw do not apply";
    if (!options.output.empty() && options.inputs.size() > 1)
        return "-o names the output of a single input";
    if (!options.output.empty() && !options.directory.empty())
        return "-o and -d cannot be combined";
    const auto standard_inputs = std::count(options.inputs.begin(), options.inputs.end(), "-");
    if (standard_inputs > 1)
        return "standard input (-) can be read only once";
    if (standard_inputs && writes && options.output.empty())
        return "standard input (-) has no name to give its output: name it with -o";
    return "";
}

} // namespace

std::string parse_options(int argc, char **argv, Options &options)
{
    opterr = 0;
    optind = 1;
    bool info = false, verify = false, help = false, version = false;
    int option;
    // The leading ':' reports a missing argument apart from an unknown option.
    while ((option = getopt_long(argc, argv, ":o:d:fq", long_options, nullptr)) != -1) {
        switch (option) {
        case 'o':
        case 'd':
            if (!*optarg)
                return std::string("option -") + static_cast<char>(option) + " needs a name";
            (option == 'o' ? options.output : options.directory) = optarg;
            break;
        case 'f':
            options.force = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case RAW:
            options.raw = true;
            break;
        case INFO:
            info = true;
            break;
        case VERIFY:
            verify = true;
            break;
        case PLUGIN:
            options.plugin = optarg;
            break;
        case HELP:
            help = true;
            break;
        case VERSION:
            version = true;
            break;
        case ':':
            return std::string("option ") + argv[optind - 1] + " needs an argument";
        default:
            return unknown_option(argc, argv);
        }
    }
    for (int i = optind; i < argc; ++i)
        options.inputs.emplace_back(argv[i]);

    if (help || version) {
        options.action = help ? Action::help : Action::version;
        return "";
    }
    if (info && verify)
        return "--info and --verify exclude each other";
    options.action = info ? Action::info : verify ? Action::verify : Action::decode;
    return check_combination(options);
}
