#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

const char usage_text[] =
    "Usage: talvern-decode [options] FILE.wv...\n"
    "Decodes WavPack 4 files through the Talvern WavPack plug-in; FILE.wv becomes FILE.wav beside it.\n"
    "Each input is read once, front to back: FIFOs and pipes work, and \"-\" reads standard input.\n"
    "\n"
    "General options:\n"
    "  -s, -q, --silent      print nothing but failures\n"
    "  -j N                  decode up to N inputs side by side (0: one per processor; default 1)\n"
    "  --plugin PATH         load the plug-in from PATH instead of the one installed beside this program\n"
    "  --help                print this help\n"
    "  --version             print the plug-in's version\n"
    "\n"
    "Analysis options:\n"
    "  --info                print each stream's format and tags without decoding\n"
    "  -t, --test, --verify  decode without writing; report frames, checksum errors, length, MD5\n"
    "\n"
    "Decoding options:\n"
    "  -o, --output OUT      write the output of the single input to OUT (\"-\": standard output)\n"
    "  -c, --stdout          write the output to standard output (-o -)\n"
    "  -d DIR                write the outputs into the folder DIR\n"
    "  -f, --force           replace outputs that already exist\n"
    "  --skip={#|mm:ss.ss}   leave out the stream's first samples (# of them, or a time; ss.ss\n"
    "                        seconds also), decoded and dropped\n"
    "  --until={#|[+|-]mm:ss.ss}  stop at this sample: +TIME counts from --skip, -TIME back from\n"
    "                        the end\n"
    "\n"
    "Format options:\n"
    "  --format NAME         wav, rf64, flac, aiff, caf, w64 or raw; by default the output's\n"
    "                        extension (.wav .rf64 .flac .aif .aiff .caf .w64 .raw .pcm), else WAV\n"
    "  --raw                 the bare PCM bytes, little-endian and interleaved (--format raw)\n"
    "  -0, --compression-level-0, --fast  FLAC outputs: the fastest compression, as flac's\n"
    "  -1 .. -7, --compression-level-N    FLAC outputs: flac's levels; -5 is the default\n"
    "  -8, --compression-level-8, --best  FLAC outputs: the smallest files, as flac's\n"
    "\n"
    "Tags: every text item and the cover art go into FLAC outputs (Vorbis comments, pictures);\n"
    "title, artist, album, date, track, genre and comment into WAV, and AIFF's few fields.\n"
    "Outputs are written to a temporary file and renamed into place when complete; standard output\n"
    "and devices are written directly.\n"
    "Exit status: 0 every input decoded completely and passed every check that could run;\n"
    "1 some input failed or is not the whole original (checksum errors, cut short, MD5\n"
    "mismatch, channels left out); 2 usage error.\n";

namespace {

// The highest number -j takes; 0 is allowed too and leaves the choice to run_batch.
constexpr long MAX_JOBS = 256;

enum LongOption { RAW = 256, INFO, PLUGIN, HELP, VERSION, FORMAT, SKIP, UNTIL };

const option long_options[] = {
    {"raw", no_argument, nullptr, RAW},
    {"format", required_argument, nullptr, FORMAT},
    {"info", no_argument, nullptr, INFO},
    {"verify", no_argument, nullptr, 't'},
    {"test", no_argument, nullptr, 't'},
    {"silent", no_argument, nullptr, 's'},
    {"stdout", no_argument, nullptr, 'c'},
    {"output", required_argument, nullptr, 'o'},
    {"force", no_argument, nullptr, 'f'},
    {"plugin", required_argument, nullptr, PLUGIN},
    {"skip", required_argument, nullptr, SKIP},
    {"until", required_argument, nullptr, UNTIL},
    {"fast", no_argument, nullptr, '0'},
    {"best", no_argument, nullptr, '8'},
    {"compression-level-0", no_argument, nullptr, '0'},
    {"compression-level-1", no_argument, nullptr, '1'},
    {"compression-level-2", no_argument, nullptr, '2'},
    {"compression-level-3", no_argument, nullptr, '3'},
    {"compression-level-4", no_argument, nullptr, '4'},
    {"compression-level-5", no_argument, nullptr, '5'},
    {"compression-level-6", no_argument, nullptr, '6'},
    {"compression-level-7", no_argument, nullptr, '7'},
    {"compression-level-8", no_argument, nullptr, '8'},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

std::string unknown_option(int argc, char **argv)
{
    // optopt holds the letter of an unknown short option. It is 0 for an unknown long name, and
    // values from RAW up are not letters, so in those cases the word itself is shown.
    if (optopt && optopt < RAW)
        return std::string("unknown option -") + static_cast<char>(optopt);
    // getopt_long has already moved past the long option, so its word stands just before optind.
    const int index = optind - 1;
    return std::string("unknown option ") + (index > 0 && index < argc ? argv[index] : "");
}

std::string check_combination(const Options &options)
{
    if (options.inputs.empty())
        return "no input file";
    const bool writes = options.action == Action::decode;
    if (!writes &&
        (options.format_chosen || options.force || !options.output.empty() || !options.directory.empty()))
        return "--info and --verify write no output: -o, -d, -f, --format and --raw do not apply";
    if (!writes && (options.skip.given || options.until.given))
        return "--skip and --until choose the part of a stream to decode: --info and --verify take the whole";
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
    while ((option = getopt_long(argc, argv, ":o:d:fqsctj:012345678", long_options, nullptr)) != -1) {
        switch (option) {
        case 'o':
        case 'd':
            if (!*optarg)
                return std::string("option -") + static_cast<char>(option) + " needs a name";
            (option == 'o' ? options.output : options.directory) = optarg;
            break;
        case 'c':
            options.output = "-";
            break;
        case 'f':
            options.force = true;
            break;
        case 'q':
        case 's':
            options.quiet = true;
            break;
        case 'j': {
            char *end = nullptr;
            errno = 0;
            const long jobs = std::strtol(optarg, &end, 10);
            if (!*optarg || *end || errno || jobs < 0 || jobs > MAX_JOBS)
                return std::string("-j takes a number of inputs from 0 to ") + std::to_string(MAX_JOBS) +
                       ", not " + optarg;
            options.jobs = static_cast<int>(jobs);
            break;
        }
        case RAW:
        case FORMAT:
            if (options.format_chosen)
                return "one output format only: --format and --raw given twice";
            if (option == RAW)
                options.format = OutputFormat::raw;
            else if (!format_from_name(optarg, options.format))
                return std::string("--format takes one of ") + format_names() + ", not " + optarg;
            options.format_chosen = true;
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
            options.compression_level = option - '0';
            break;
        case SKIP:
        case UNTIL:
            if (!parse_stream_point(optarg, option == UNTIL, option == SKIP ? options.skip : options.until))
                return std::string(option == SKIP ? "--skip takes a sample count or mm:ss.ss, not "
                                                  : "--until takes a sample count or [+|-]mm:ss.ss, not ") +
                       optarg;
            break;
        case INFO:
            info = true;
            break;
        case 't':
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
