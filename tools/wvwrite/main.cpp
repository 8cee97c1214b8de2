// talvern-wvwrite: writes a WavPack 4 stream from raw little-endian PCM, in any mode the stream
// writer knows, or the demo stream. Usage errors exit with 2, I/O and writer failures with 1.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wavpack_writer.h"

namespace {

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

struct UsageError {
    std::string message;
};

[[noreturn]] void usage_error(const std::string &message)
{
    throw UsageError{message};
}

uint64_t parse_number(const std::string &option, const std::string &text, int64_t lowest, int64_t highest)
{
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value < lowest || value > highest)
        usage_error(option + " takes a number from " + std::to_string(lowest) + " to " +
                    std::to_string(highest) + ", not \"" + text + "\"");
    return static_cast<uint64_t>(value);
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::vector<wvw::PassPlan> parse_terms(const std::string &text)
{
    std::vector<wvw::PassPlan> passes;
    if (text == "none")
        return passes;
    for (const std::string &item : split(text, ',')) {
        const std::vector<std::string> fields = split(item, ':');
        if (fields.size() > 2)
            usage_error("--terms takes TERM:DELTA items, not \"" + item + "\"");
        wvw::PassPlan pass;
        pass.term = static_cast<int>(static_cast<int64_t>(parse_number("--terms", fields[0], -3, 18)));
        pass.delta = fields.size() == 2 ? static_cast<int>(parse_number("--terms", fields[1], 0, 7)) : 2;
        if (pass.term == 0 || (pass.term > 8 && pass.term < 17))
            usage_error("--terms: " + fields[0] + " is not a term (-3..-1, 1..8, 17, 18)");
        passes.push_back(pass);
    }
    if (passes.size() > 16)
        usage_error("--terms takes at most 16 passes");
    return passes;
}

struct Options {
    wvw::StreamPlan plan;
    bool demo = false;
    bool help = false;
    std::vector<std::string> files;
};

Options parse_options(int argc, char **argv)
{
    Options options;
    wvw::StreamPlan &plan = options.plan;
    plan.passes = parse_terms("18:2,18:2,2:2,17:2,3:2");
    int channels = 2;
    bool groups_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool has_value = false;
        const size_t equals = option.find('=');
        if (option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            has_value = true;
        }
        auto take = [&]() -> std::string {
            if (has_value)
                return value;
            if (i + 1 >= argc)
                usage_error(option + " needs a value");
            return argv[++i];
        };
        auto number = [&](int64_t lowest, int64_t highest) {
            return parse_number(option, take(), lowest, highest);
        };
        auto flag = [&]() {
            if (has_value)
                usage_error(option + " takes no value");
        };

        if (option == "--help") {
            flag();
            options.help = true;
        } else if (option == "--demo") {
            flag();
            options.demo = true;
        } else if (option == "--rate") {
            plan.sample_rate = static_cast<uint32_t>(number(1, 0xFFFFFF));
        } else if (option == "--channels") {
            channels = static_cast<int>(number(1, 2));
        } else if (option == "--groups") {
            plan.channel_groups.clear();
            for (const std::string &item : split(take(), ','))
                plan.channel_groups.push_back(static_cast<int>(parse_number(option, item, 1, 2)));
            groups_given = true;
        } else if (option == "--channel-mask") {
            plan.channel_mask = static_cast<uint32_t>(number(0, 0xFFFFFFFF));
        } else if (option == "--bytes") {
            plan.bytes_per_sample = static_cast<int>(number(1, 4));
        } else if (option == "--float") {
            flag();
            plan.float_data.enabled = true;
            plan.bytes_per_sample = 4;
        } else if (option == "--terms") {
            plan.passes = parse_terms(take());
        } else if (option == "--joint") {
            flag();
            plan.joint_stereo = true;
        } else if (option == "--block") {
            plan.block_frames.clear();
            for (const std::string &item : split(take(), ','))
                plan.block_frames.push_back(static_cast<uint32_t>(parse_number(option, item, 1, 0xFFFFFFFF)));
        } else if (option == "--shift") {
            plan.shift = static_cast<int>(number(0, 31));
        } else if (option == "--no-carry") {
            flag();
            plan.carry_state = false;
        } else if (option == "--medians") {
            const std::vector<std::string> items = split(take(), ',');
            if (items.size() != 6)
                usage_error("--medians takes six values");
            std::array<uint16_t, 6> logs{};
            for (size_t k = 0; k < 6; ++k)
                logs[k] = static_cast<uint16_t>(parse_number(option, items[k], 0, 65535));
            plan.median_logs = logs;
        } else if (option == "--hybrid") {
            plan.hybrid.enabled = true;
            plan.hybrid.bitrate = static_cast<uint16_t>(number(0, 65535));
        } else if (option == "--hybrid-delta") {
            plan.hybrid.bitrate_delta =
                static_cast<int32_t>(static_cast<int64_t>(number(-2147483647, 2147483647)));
        } else if (option == "--hybrid-bitrate") {
            flag();
            plan.hybrid.bitrate_flag = true;
        } else if (option == "--hybrid-balance") {
            flag();
            plan.hybrid.balance = true;
        } else if (option == "--int32") {
            const std::vector<std::string> items = split(take(), ',');
            if (items.size() != 4)
                usage_error("--int32 takes four values: sent bits, zeros, ones, dups");
            plan.int32.enabled = true;
            plan.int32.sent_bits = static_cast<uint8_t>(parse_number(option, items[0], 0, 255));
            plan.int32.zeros = static_cast<uint8_t>(parse_number(option, items[1], 0, 255));
            plan.int32.ones = static_cast<uint8_t>(parse_number(option, items[2], 0, 255));
            plan.int32.dups = static_cast<uint8_t>(parse_number(option, items[3], 0, 255));
            plan.bytes_per_sample = 4;
        } else if (option == "--float-shift") {
            plan.float_data.shift = static_cast<uint8_t>(number(0, 255));
        } else if (option == "--float-max-exp") {
            plan.float_data.max_exp = static_cast<int>(number(0, 255));
        } else if (option == "--float-norm-exp") {
            plan.float_data.norm_exp = static_cast<uint8_t>(number(0, 255));
        } else if (option == "--float-shift-ones") {
            flag();
            plan.float_data.flags |= FLOAT_SHIFT_ONES;
        } else if (option == "--unknown-total") {
            flag();
            plan.unknown_total = true;
        } else if (option == "--total") {
            plan.total_samples = static_cast<uint32_t>(number(0, 0xFFFFFFFF));
        } else if (option == "--first-index") {
            plan.first_block_index = static_cast<uint32_t>(number(0, 0xFFFFFFFF));
        } else if (option == "--version") {
            plan.version = static_cast<uint16_t>(number(MIN_STREAM_VERS, MAX_STREAM_VERS));
        } else if (option == "--config") {
            plan.config_flags = static_cast<uint32_t>(number(0, 0xFFFFFFFF));
        } else if (option == "--empty-blocks") {
            flag();
            plan.leading_empty_block = plan.trailing_empty_block = true;
        } else if (option == "--md5") {
            flag();
            plan.md5 = wvw::Md5Place::last_audio_block;
        } else if (option == "--md5-block") {
            flag();
            plan.md5 = wvw::Md5Place::final_block;
        } else if (option.rfind("-", 0) == 0 && option != "-") {
            usage_error("unknown option " + option);
        } else {
            options.files.push_back(argv[i]);
        }
    }
    if (!groups_given)
        plan.channel_groups = {channels};
    if (plan.float_data.enabled && plan.int32.enabled)
        usage_error("--float and --int32 exclude each other");
    if ((plan.float_data.enabled || plan.int32.enabled) && plan.bytes_per_sample != 4)
        usage_error("--float and --int32 take 4 bytes per sample");
    if (!options.help && options.files.size() != (options.demo ? 1u : 2u))
        usage_error(options.demo ? "--demo takes one output file" : "give one input and one output file");
    return options;
}

bool read_file(const std::string &path, std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// Raw samples as the writer takes them: 8-bit ones unsigned, wider ones sign-extended.
std::vector<int32_t> samples_of(const std::vector<uint8_t> &raw, int bytes_per_sample)
{
    std::vector<int32_t> samples(raw.size() / static_cast<size_t>(bytes_per_sample));
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint8_t *p = &raw[i * static_cast<size_t>(bytes_per_sample)];
        if (bytes_per_sample == 1) {
            samples[i] = int32_t{p[0]} - 128;
            continue;
        }
        uint32_t v = 0;
        for (int b = 0; b < bytes_per_sample; ++b)
            v |= uint32_t{p[b]} << (8 * b);
        const int unused = 32 - 8 * bytes_per_sample;
        samples[i] = static_cast<int32_t>(v << unused) >> unused;
    }
    return samples;
}

int fail(const std::string &message)
{
    std::fprintf(stderr, "talvern-wvwrite: %s\n", message.c_str());
    return 1;
}

} // namespace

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
    if (options.demo) {
        pcm = wvw::demo_pcm();
        plan = wvw::demo_spec();
    } else {
        std::vector<uint8_t> raw;
        if (!read_file(options.files[0], raw))
            return fail("cannot read " + options.files[0] + ": " + std::strerror(errno));
        int channels = 0;
        for (int c : plan.channel_groups)
            channels += c;
        const size_t frame_bytes = static_cast<size_t>(channels * plan.bytes_per_sample);
        if (raw.size() % frame_bytes)
            return fail(options.files[0] + " does not hold whole frames of " + std::to_string(frame_bytes) +
                        " bytes");
        pcm = samples_of(raw, plan.bytes_per_sample);
    }

    const wvw::WrittenStream written = wvw::write_stream(pcm, plan);
    if (!written.error.empty())
        return fail("cannot write this stream: " + written.error);
    const std::string &output = options.files.back();
    if (!write_file(output, written.bytes))
        return fail("cannot write " + output + ": " + std::strerror(errno));
    if (!written.exact && !plan.hybrid.enabled)
        std::fprintf(stderr,
                     "talvern-wvwrite: note: %s does not carry the input exactly (bits lost to the format)\n",
                     output.c_str());
    return 0;
}
