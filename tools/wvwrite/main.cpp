// talvern-wvwrite: writes a WavPack 4 stream from raw little-endian PCM, in any mode the stream
// writer knows, or the demo stream. Usage errors exit with 2, I/O and writer failures with 1.
#include <getopt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wavpack_writer.h"

namespace {

// Printed on standard output for --help alone; usage errors print one line instead. The ranges
// here are prose: option_rules and parse_terms enforce them, so a changed limit has to be changed
// in both places.
const char *const usage_text =
    "usage: talvern-wvwrite [options] INPUT.raw OUTPUT.wv\n"
    "       talvern-wvwrite --demo OUTPUT.wv\n"
    "\n"
    "Writes a WavPack 4 stream from raw little-endian PCM: frames of interleaved channels, each\n"
    "sample in --bytes bytes (8-bit samples unsigned, the others two's complement), or 32-bit\n"
    "IEEE floats with --float.\n"
    "\n"
    "Input format:\n"
    "  --rate N               sample rate in Hz, 1 to 16777215 (default 44100); one outside\n"
    "                         the header's table is stored in a sub-block\n"
    "  --channels N           1 or 2 channels (default 2)\n"
    "  --groups LIST          a multichannel stream: channels of each block of a group, as\n"
    "                         2,2,1,1 (the input holds them all; a decoder delivers the first)\n"
    "  --channel-mask N       channel mask stored with the channel count\n"
    "  --bytes N              bytes per sample, 1 to 4 (default 2)\n"
    "  --float                32-bit float samples (FLOAT_DATA; 4 bytes)\n"
    "\n"
    "Coding:\n"
    "  --terms LIST           decorrelation passes as TERM:DELTA in stored order (the first is\n"
    "                         applied last when decoding); terms -3..-1, 1..8, 17, 18, deltas\n"
    "                         0..7; \"none\" for no pass (default 18:2,18:2,2:2,17:2,3:2)\n"
    "  --joint                joint stereo (mid and side)\n"
    "  --block LIST           frames per block, used in turn (default 22050)\n"
    "  --shift N              low bits not stored (SHIFT), 0..31\n"
    "  --no-carry             every block starts from the initial passes, not the last state\n"
    "  --medians LIST         first block's medians as six stored logarithms (0..65535)\n"
    "\n"
    "Hybrid (lossy):\n"
    "  --hybrid RATE          hybrid coding at this bit rate, 256 per bit (0..65535)\n"
    "  --hybrid-delta N       change of the bit rate per frame, in 1/65536 (stored as a log)\n"
    "  --hybrid-bitrate       error limits follow the signal level (HYBRID_BITRATE)\n"
    "  --hybrid-balance       the two channels share the bit rate (HYBRID_BALANCE)\n"
    "\n"
    "32-bit integers and floats:\n"
    "  --int32 S,Z,O,D        INT32_DATA with sent bits, zeros, ones and dups (4 bytes)\n"
    "  --float-shift N        float_shift\n"
    "  --float-max-exp N      float_max_exp for every block (default: each block's largest)\n"
    "  --float-norm-exp N     float_norm_exp (default 127)\n"
    "  --float-shift-ones     FLOAT_SHIFT_ONES: normalised floats are filled with ones\n"
    "\n"
    "Stream:\n"
    "  --unknown-total        no total length in the headers (0xFFFFFFFF)\n"
    "  --total N              this total length in every header\n"
    "  --first-index N        the first block's index\n"
    "  --version N            stream version, 0x402..0x40F (default 0x407)\n"
    "  --config N             configuration bits 8..31 (ID_CONFIG_BLOCK)\n"
    "  --empty-blocks         a block without audio before the first and after the last\n"
    "  --md5                  the MD5 of the input file's PCM, before the bitstream of the\n"
    "                         last block with audio (of a multichannel stream: the first\n"
    "                         block of the last group)\n"
    "  --md5-block            the same MD5 in a block without audio after the last\n"
    "\n"
    "  --demo                 write the demo stream (six seconds of a tune, stereo 16-bit\n"
    "                         44100 Hz, lossless, 5 passes) to the one file named\n"
    "  --help                 this text\n";

// Carries a bad command line from wherever it is noticed up to main, which prints the message and
// exits with 2. Failures after parsing go through fail() and exit with 1.
struct UsageError {
    std::string message;
};

// Does not return, so callers can go on as if their check had passed, without a return value for
// the bad case.
[[noreturn]] void usage_error(const std::string &message)
{
    throw UsageError{message};
}

// Reads the whole text as one integer within lowest..highest, both included. Base 0 lets strtoll
// take 0x407 as hexadecimal and a leading 0 as octal, so 010 is 8. A negative value comes back as
// its two's complement bits, and the caller casts it to a signed type to recover it.
uint64_t parse_number(const std::string &option, const std::string &text, int64_t lowest, int64_t highest)
{
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // Empty text has to be tested by itself: strtoll then stops at the terminating zero, which
    // looks like a complete number. The test of *end catches trailing characters, as in 44100Hz.
    if (text.empty() || *end != '\0' || errno != 0 || value < lowest || value > highest)
        usage_error(option + " takes a number from " + std::to_string(lowest) + " to " +
                    std::to_string(highest) + ", not \"" + text + "\"");
    return static_cast<uint64_t>(value);
}

// Cuts the text at each separator and keeps empty parts: "2,,1" gives "2", "" and "1", and an
// empty text gives one empty part. The result therefore has at least one element, and parse_number
// later rejects the empty ones.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        // For the last part end is npos, so the length is huge and substr cuts it to what remains
        // of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Keeps the passes in the order given. "18:3,17" gives term 18 with delta 3, then term 17 with
// delta 2, the delta used when an item has none.
std::vector<wvw::PassPlan> parse_terms(const std::string &text)
{
    std::vector<wvw::PassPlan> passes;
    // An empty result is a valid choice here, meaning no pass at all; an empty text is not, since
    // its one empty field fails as a number.
    if (text == "none")
        return passes;
    for (const std::string &item : split(text, ',')) {
        const std::vector<std::string> fields = split(item, ':');
        if (fields.size() > 2)
            usage_error("--terms takes TERM:DELTA items, not \"" + item + "\"");
        wvw::PassPlan pass;
        // The step through int64_t turns the unsigned result back into a signed one, so -3 arrives
        // as -3 before it is narrowed to int.
        pass.term = static_cast<int>(static_cast<int64_t>(parse_number("--terms", fields[0], -3, 18)));
        pass.delta = fields.size() == 2 ? static_cast<int>(parse_number("--terms", fields[1], 0, 7)) : 2;
        // The range check above lets -3..18 through as one span; this takes out its gaps, 0 and
        // 9..16.
        if (pass.term == 0 || (pass.term > 8 && pass.term < 17))
            usage_error("--terms: " + fields[0] + " is not a term (-3..-1, 1..8, 17, 18)");
        passes.push_back(pass);
    }
    if (passes.size() > 16)
        usage_error("--terms takes at most 16 passes");
    return passes;
}

// The finished command line. In files the output comes last: the input precedes it, except with
// --demo, where it stands alone.
struct Options {
    wvw::StreamPlan plan;
    bool demo = false;
    bool help = false;
    std::vector<std::string> files;
};

// The options as they are read: the plan and what settles it once all are read.
struct Reading {
    Options options;
    // Kept out of the plan until every option is read, because --groups overrides it wherever the
    // two stand on the command line.
    int channels = 2;
    bool groups_given = false;
};

// Values as --OPTION takes them: a number in a range, or a list of them.
uint32_t number(const char *option, const std::string &text, int64_t lowest, int64_t highest)
{
    return static_cast<uint32_t>(parse_number(std::string("--") + option, text, lowest, highest));
}

// A list of exactly count numbers when count is not 0, described as such.
std::vector<uint32_t> numbers(const char *option, const std::string &text, int64_t lowest, int64_t highest,
                              size_t count = 0, const char *description = "")
{
    // A single bad item ends the whole list with a usage error, so no partial list is returned.
    std::vector<uint32_t> out;
    for (const std::string &item : split(text, ','))
        out.push_back(number(option, item, lowest, highest));
    if (count && out.size() != count)
        usage_error(std::string("--") + option + " takes " + description);
    return out;
}

// One option: its name after "--", whether it takes a value, and what it sets.
struct OptionRule {
    const char *name;
    bool takes_value;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // The name is passed in so that range errors can quote the option.
    void (*apply)(Reading &reading, const char *name, const std::string &value);
};

// An option's value; empty for an option without one.
using V = const std::string &;

// The one place where an option is defined: parse_options builds getopt's table from it and calls
// apply by index, so entries can be added or moved without touching the parser. Options are
// applied in command line order, so a repeated one replaces its earlier value.
const OptionRule option_rules[] = {
    {"help", false, [](Reading &r, const char *, V) { r.options.help = true; }},
    {"demo", false, [](Reading &r, const char *, V) { r.options.demo = true; }},
    // Input format
    {"rate", true,
     [](Reading &r, const char *o, V v) { r.options.plan.sample_rate = number(o, v, 1, 0xFFFFFF); }},
    {"channels", true,
     [](Reading &r, const char *o, V v) { r.channels = static_cast<int>(number(o, v, 1, 2)); }},
    {"groups", true,
     [](Reading &r, const char *o, V v) {
         const std::vector<uint32_t> groups = numbers(o, v, 1, 2);
         r.options.plan.channel_groups.assign(groups.begin(), groups.end());
         // Tells parse_options to leave channel_groups alone instead of filling it from
         // --channels.
         r.groups_given = true;
     }},
    {"channel-mask", true,
     [](Reading &r, const char *o, V v) { r.options.plan.channel_mask = number(o, v, 0, 0xFFFFFFFF); }},
    {"bytes", true,
     [](Reading &r, const char *o, V v) {
         r.options.plan.bytes_per_sample = static_cast<int>(number(o, v, 1, 4));
     }},
    {"float", false,
     [](Reading &r, const char *, V) {
         r.options.plan.float_data.enabled = true;
         // Sets the width at once, so --float works without --bytes. A later --bytes can still
         // change it, which parse_options checks at the end.
         r.options.plan.bytes_per_sample = 4;
     }},
    // Coding
    {"terms", true, [](Reading &r, const char *, V v) { r.options.plan.passes = parse_terms(v); }},
    {"joint", false, [](Reading &r, const char *, V) { r.options.plan.joint_stereo = true; }},
    {"block", true,
     [](Reading &r, const char *o, V v) { r.options.plan.block_frames = numbers(o, v, 1, 0xFFFFFFFF); }},
    {"shift", true,
     [](Reading &r, const char *o, V v) { r.options.plan.shift = static_cast<int>(number(o, v, 0, 31)); }},
    {"no-carry", false, [](Reading &r, const char *, V) { r.options.plan.carry_state = false; }},
    {"medians", true,
     [](Reading &r, const char *o, V v) {
         // The count of 6 is what makes the copy into the fixed array below fit; numbers() raises
         // a usage error for any other length.
         const std::vector<uint32_t> logs = numbers(o, v, 0, 65535, 6, "six values");
         std::array<uint16_t, 6> stored{};
         std::copy(logs.begin(), logs.end(), stored.begin());
         r.options.plan.median_logs = stored;
     }},
    // Hybrid
    {"hybrid", true,
     [](Reading &r, const char *o, V v) {
         // Among the hybrid options this one alone turns hybrid coding on; the others just fill in
         // their fields.
         r.options.plan.hybrid.enabled = true;
         r.options.plan.hybrid.bitrate = static_cast<uint16_t>(number(o, v, 0, 65535));
     }},
    {"hybrid-delta", true,
     [](Reading &r, const char *o, V v) {
         // number() returns the value as unsigned, and the cast brings the sign back: -5 travels
         // as 0xFFFFFFFB and becomes -5 again.
         r.options.plan.hybrid.bitrate_delta = static_cast<int32_t>(number(o, v, -2147483647, 2147483647));
     }},
    {"hybrid-bitrate", false, [](Reading &r, const char *, V) { r.options.plan.hybrid.bitrate_flag = true; }},
    {"hybrid-balance", false, [](Reading &r, const char *, V) { r.options.plan.hybrid.balance = true; }},
    // 32-bit integers and floats
    {"int32", true,
     [](Reading &r, const char *o, V v) {
         // Four values are guaranteed here, so the indexes 0 to 3 below are valid, and the limit
         // of 255 lets each fit a uint8_t.
         const std::vector<uint32_t> fields =
             numbers(o, v, 0, 255, 4, "four values: sent bits, zeros, ones, dups");
         wvw::Int32Plan &int32 = r.options.plan.int32;
         int32.enabled = true;
         int32.sent_bits = static_cast<uint8_t>(fields[0]);
         int32.zeros = static_cast<uint8_t>(fields[1]);
         int32.ones = static_cast<uint8_t>(fields[2]);
         int32.dups = static_cast<uint8_t>(fields[3]);
         // As with --float, the width follows from the format, and a later --bytes that disagrees
         // is refused after parsing.
         r.options.plan.bytes_per_sample = 4;
     }},
    {"float-shift", true,
     [](Reading &r, const char *o, V v) {
         // Fills in a field without enabling float data, which is left to --float; the same holds
         // for the other float-* options.
         r.options.plan.float_data.shift = static_cast<uint8_t>(number(o, v, 0, 255));
     }},
    {"float-max-exp", true,
     [](Reading &r, const char *o, V v) {
         r.options.plan.float_data.max_exp = static_cast<int>(number(o, v, 0, 255));
     }},
    {"float-norm-exp", true,
     [](Reading &r, const char *o, V v) {
         r.options.plan.float_data.norm_exp = static_cast<uint8_t>(number(o, v, 0, 255));
     }},
    {"float-shift-ones", false,
     [](Reading &r, const char *, V) { r.options.plan.float_data.flags |= FLOAT_SHIFT_ONES; }},
    // Stream
    {"unknown-total", false, [](Reading &r, const char *, V) { r.options.plan.unknown_total = true; }},
    {"total", true,
     [](Reading &r, const char *o, V v) { r.options.plan.total_samples = number(o, v, 0, 0xFFFFFFFF); }},
    {"first-index", true,
     [](Reading &r, const char *o, V v) { r.options.plan.first_block_index = number(o, v, 0, 0xFFFFFFFF); }},
    {"version", true,
     [](Reading &r, const char *o, V v) {
         r.options.plan.version = static_cast<uint16_t>(number(o, v, MIN_STREAM_VERS, MAX_STREAM_VERS));
     }},
    {"config", true,
     [](Reading &r, const char *o, V v) { r.options.plan.config_flags = number(o, v, 0, 0xFFFFFFFF); }},
    {"empty-blocks", false,
     [](Reading &r, const char *, V) {
         // One option sets both ends; there is no option for a single one.
         r.options.plan.leading_empty_block = r.options.plan.trailing_empty_block = true;
     }},
    {"md5", false, [](Reading &r, const char *, V) { r.options.plan.md5 = wvw::Md5Place::last_audio_block; }},
    {"md5-block", false,
     [](Reading &r, const char *, V) { r.options.plan.md5 = wvw::Md5Place::final_block; }},
};

// Counted from the table, so a new rule needs no change here. It sizes getopt's table and bounds
// the index check on its answers.
constexpr int RULE_COUNT = sizeof option_rules / sizeof option_rules[0];
// getopt_long's answer for option_rules[i] is FIRST_RULE + i, above every character it answers.
constexpr int FIRST_RULE = 256;

Options parse_options(int argc, char **argv)
{
    // The extra element stays all zero, which is how getopt_long finds the end of the table.
    option long_options[RULE_COUNT + 1] = {};
    // With a null flag pointer getopt_long returns the last field, here 256 plus the index. The
    // entry at index 2, for example, is answered with 258, which cannot be mistaken for '?' or
    // ':'.
    for (int i = 0; i < RULE_COUNT; ++i)
        long_options[i] = {option_rules[i].name,
                           option_rules[i].takes_value ? required_argument : no_argument, nullptr,
                           FIRST_RULE + i};

    Reading reading;
    wvw::StreamPlan &plan = reading.options.plan;
    // Set before any option is read, so that --terms replaces the default list as a whole, also
    // with the empty one of "none".
    plan.passes = wvw::default_passes();
    // Silences getopt's own messages; errors are reported once, through usage_error, in this
    // program's format.
    opterr = 0;
    optind = 1;
    int answer;
    // The leading ':' tells a missing value apart from an unknown option.
    while ((answer = getopt_long(argc, argv, ":", long_options, nullptr)) != -1) {
        // For '?' and ':' the option concerned is in optopt instead of the answer. An unknown
        // short option such as -x leaves its character there, so the index is negative and the
        // name stays empty.
        const int rule = (answer == '?' || answer == ':' ? optopt : answer) - FIRST_RULE;
        const std::string name = rule >= 0 && rule < RULE_COUNT ? option_rules[rule].name : "";
        if (answer == ':')
            usage_error("--" + name + " needs a value");
        // A known option reported with '?' was given a value it does not take, as in --joint=1.
        // This has to come before the test for unknown options, which would otherwise claim it.
        if (answer == '?' && !name.empty())
            usage_error("--" + name + " takes no value");
        // optopt is 0 for an unknown long option, so its text is taken from the argument getopt
        // has just passed.
        if (answer == '?')
            usage_error(std::string("unknown option ") + (optopt
                                                              ? std::string("-") + static_cast<char>(optopt)
                                                              : std::string(argv[optind - 1])));
        // What gets here is a rule's own answer, since the branches above throw, so the index is
        // valid. optarg is null for an option without a value, and a std::string must not be built
        // from a null pointer.
        option_rules[rule].apply(reading, option_rules[rule].name, optarg ? optarg : "");
    }
    Options options = reading.options;
    // getopt_long has moved the operands behind the options by now, so file names may stand
    // before, between or after them.
    options.files.assign(argv + optind, argv + argc);
    // Leaves at least one group in the plan in either case, each of 1 or 2 channels, so main's
    // frame size cannot be zero.
    if (!reading.groups_given)
        options.plan.channel_groups = {reading.channels};
    if (options.plan.float_data.enabled && options.plan.int32.enabled)
        usage_error("--float and --int32 exclude each other");
    // Catches an explicit --bytes after the format option: "--float --bytes 2" ends here with 2,
    // while "--bytes 2 --float" passes with 4.
    if ((options.plan.float_data.enabled || options.plan.int32.enabled) && options.plan.bytes_per_sample != 4)
        usage_error("--float and --int32 take 4 bytes per sample");
    // --help needs no files, but other usage errors still win over it, because they are thrown
    // before this point.
    if (!options.help && options.files.size() != (options.demo ? 1u : 2u))
        usage_error(options.demo ? "--demo takes one output file" : "give one input and one output file");
    return options;
}

// Appends the file to bytes in chunks of 64 KiB. The size is not asked for beforehand, so a pipe
// can be read too. An empty file succeeds and adds nothing.
bool read_file(const std::string &path, std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end and on an error; ferror tells them apart, and it has to be
    // asked before the file is closed.
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// Replaces the file's contents. Success needs both the full count from fwrite and a clean fclose,
// since buffered data may not reach the file until then and a full disk may show up that late.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first in the condition so that the file is closed after a short write as well.
    return std::fclose(file) == 0 && written;
}

// Raw samples as the writer takes them: 8-bit ones unsigned, wider ones sign-extended.
std::vector<int32_t> samples_of(const std::vector<uint8_t> &raw, int bytes_per_sample)
{
    // Leftover bytes would be dropped by the division; main has already refused input that is not
    // whole frames.
    std::vector<int32_t> samples(raw.size() / static_cast<size_t>(bytes_per_sample));
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint8_t *p = &raw[i * static_cast<size_t>(bytes_per_sample)];
        if (bytes_per_sample == 1) {
            // Moves the unsigned range 0..255 to -128..127, so that silence, stored as 128,
            // becomes 0.
            samples[i] = int32_t{p[0]} - 128;
            continue;
        }
        uint32_t v = 0;
        for (int b = 0; b < bytes_per_sample; ++b)
            v |= uint32_t{p[b]} << (8 * b);
        // Shifting the sample to the top of the word and back copies its sign bit down. In 24
        // bits, FE FF FF is read as 0x00FFFFFE, becomes 0xFFFFFE00 after a shift of 8, and returns
        // as -2. With 4 bytes the shift is 0, so float bit patterns pass unchanged.
        const int unused = 32 - 8 * bytes_per_sample;
        samples[i] = static_cast<int32_t>(v << unused) >> unused;
    }
    return samples;
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string &message)
{
    std::fprintf(stderr, "talvern-wvwrite: %s\n", message.c_str());
    return 1;
}

} // namespace

// Parses the options, gets the samples from the input or the demo, has the stream built in memory,
// and then writes it out. The exit status is 2 for usage errors, 1 for failures and 0 otherwise.
int main(int argc, char **argv)
{
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "talvern-wvwrite: %s (try --help)\n", error.message.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }

    std::vector<int32_t> pcm;
    wvw::StreamPlan plan = options.plan;
    // The demo brings its own plan, so coding options given along with --demo are checked but have
    // no effect.
    if (options.demo) {
        pcm = wvw::demo_pcm();
        plan = wvw::demo_plan();
    } else {
        std::vector<uint8_t> raw;
        if (!read_file(options.files[0], raw))
            return fail("cannot read " + options.files[0] + ": " + std::strerror(errno));
        int channels = 0;
        for (int c : plan.channel_groups)
            channels += c;
        // A frame holds one sample for every channel of every group: groups 2,2,1,1 at 2 bytes
        // make 6 channels and 12 bytes.
        const size_t frame_bytes = static_cast<size_t>(channels * plan.bytes_per_sample);
        if (raw.size() % frame_bytes)
            return fail(options.files[0] + " does not hold whole frames of " + std::to_string(frame_bytes) +
                        " bytes");
        pcm = samples_of(raw, plan.bytes_per_sample);
    }

    // Nothing has been written to disk yet. A plan the writer refuses ends here, before the output
    // is opened, so an existing file of that name keeps its contents.
    const wvw::WrittenStream written = wvw::write_stream(pcm, plan);
    if (!written.error.empty())
        return fail("cannot write this stream: " + written.error);
    // The last name is the output in both forms: the second of two, or the single one of --demo.
    const std::string &output = options.files.back();
    if (!write_file(output, written.bytes))
        return fail("cannot write " + output + ": " + std::strerror(errno));
    // Just a note: the file is complete and the exit status stays 0. Hybrid streams are left out
    // because loss is expected of them.
    if (!written.exact && !plan.hybrid.enabled)
        std::fprintf(stderr,
                     "talvern-wvwrite: note: %s does not carry the input exactly (bits lost to the format)\n",
                     output.c_str());
    return 0;
}
