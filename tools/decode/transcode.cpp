#include "transcode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ape_tag.h"
#include "flac_sink.h"
#include "leading_tag.h"
#include "output_file.h"
#include "pcm_output.h"
#include "pcm_digest.h"
#include "progress.h"
#include "refusal.h"
#include "report.h"
#include "sinks.h"
#include "stream_part.h"
#include "streams.h"
#include "vorbis_tags.h"
#include "wavpack_exports.h"
#include "wavpack_format.h"

namespace {

// The codec's stream face is read in pieces of this size, gathered into output writes of
// OUTPUT_SIZE: few enough pages that faulting them in costs little, and the gathered bytes are
// still in the processor's cache when the write copies them out (1 MiB took longer).
constexpr unsigned long READ_SIZE = 65536;
constexpr size_t OUTPUT_SIZE = 4 * READ_SIZE;
// The most bytes kept from the look at a stream's start for the codec's own open to read again.
// The decoder's search passes over at most 1 MiB before a block, and its walk keeps large payloads
// in the input, so real streams stay far below it.
constexpr size_t OPEN_REPLAY_LIMIT = 4u << 20;
constexpr const char *STANDARD_INPUT = "-";

bool fail(const std::string &input, const std::string &cause)
{
    std::fprintf(stderr, "talvern-decode: %s: %s\n", input.c_str(), cause.c_str());
    return false;
}

// One input, read once front to back: a file, a FIFO, a pipe or standard input. The decoder's
// own open takes its look at the format through the replay stream, which keeps what it read;
// the codec's binding then reads those bytes again and goes on from the source, as if it were
// the first to read it.
struct Input {
    std::string name; // as the reports name it
    struct stat info {};
    int fd;
    TalvernDescriptorStream source;
    LeadingTagSkip leading; // the source with a leading ID3v2 tag passed over
    TalvernReplayStream replay;
    // The APEv2 tag, read before the audio where the input is a regular file.
    TagFound tag = TagFound::none;
    std::vector<ApeItem> tag_items;
    std::string tag_problem;
    bool tag_oversized = false; // the tag ignored for its size, not its damage
    bool warned = false;        // of an ignored tag, or an output whose name says another format
    uint64_t frames = 0;        // decoded
    uint32_t sample_rate = 0;

    Input(const std::string &shown, int descriptor, bool owned)
        : name(shown), fd(descriptor), source(descriptor, owned), leading(source),
          replay(leading, OPEN_REPLAY_LIMIT)
    {
    }
    bool regular() const { return S_ISREG(info.st_mode); }
};

std::unique_ptr<Input> open_input(const std::string &path, std::string &cause)
{
    if (path == STANDARD_INPUT) {
        auto input = std::make_unique<Input>("standard input", STDIN_FILENO, false);
        fstat(STDIN_FILENO, &input->info);
        return input;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        cause = std::string("cannot read: ") + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        cause = "cannot read: it is a folder";
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cause = std::string("cannot read: ") + std::strerror(errno);
        return nullptr;
    }
    auto input = std::make_unique<Input>(path, fd, true);
    input->info = info;
    return input;
}

// What the decoder's own queries say of a stream, from an open through the exports before the
// codec binds it; the counters read once decoding is done come from the plug-in's context.
struct Probe {
    uint32_t first_frame = 0; // where the first block of audio starts
    int mode = 0;
    uint32_t total_samples = 0;
    int bytes_per_sample = 0;
    int stream_channels = 0;
};

// The first bytes of a refused input as the file has them: a leading ID3v2 tag's header is put
// back before what followed the tag.
std::vector<uint8_t> refused_start(const Input &input)
{
    std::vector<uint8_t> start = input.leading.tag_header();
    start.insert(start.end(), input.replay.kept().begin(), input.replay.kept().end());
    return start;
}

// A refusal names what the input is and carries the open's own message as the plug-in's line.
bool probe_stream(WavpackPlugin &plugin, Input &input, Probe &probe, std::string &cause)
{
    char message[ERROR_MESSAGE_SIZE] = "";
    if (!plugin.OpenFileInput(&input.replay, message)) {
        if (input.source.error())
            cause = std::string("cannot read: ") + std::strerror(input.source.error());
        else
            cause = refusal_cause(refused_start(input), input.replay.overflowed(), message) +
                    " (TalvernAudioCodecWAVPACK: " + message + ")";
        return false;
    }
    probe.first_frame = plugin.GetSampleIndex(plugin.context);
    probe.mode = plugin.GetMode(plugin.context);
    probe.total_samples = plugin.GetNumSamples(plugin.context);
    probe.bytes_per_sample = plugin.GetBytesPerSample(plugin.context);
    probe.stream_channels = plugin.GetNumChannels(plugin.context);
    if (!input.replay.replay()) {
        cause = "its first block of audio lies beyond the first " + std::to_string(OPEN_REPLAY_LIMIT >> 20) +
                " MiB, more than this tool keeps to read the input once";
        return false;
    }
    return true;
}

// Unbinds the codec when the input's stream goes away.
struct Binding {
    TalvernAudioCodec *codec;
    ~Binding() { codec->SetInputStream(nullptr); }
};

std::string mode_words(int mode)
{
    std::string words = (mode & MODE_HYBRID)     ? "hybrid (lossy)"
                        : (mode & MODE_LOSSLESS) ? "lossless"
                                                 : "lossy";
    if (mode & MODE_FLOAT)
        words += ", float";
    if (mode & MODE_HIGH)
        words += ", high";
    if (mode & MODE_FAST)
        words += ", fast";
    return words;
}

void print_tag(const Input &input)
{
    if (!input.regular()) {
        std::printf("Tags: not read (they lie after the audio, and the input is read once)\n");
        return;
    }
    if (input.tag == TagFound::none)
        return;
    if (input.tag == TagFound::damaged) {
        std::printf("Tags: %s, ignored (%s)\n", input.tag_oversized ? "oversized" : "damaged",
                    input.tag_problem.c_str());
        return;
    }
    std::printf("Tags (APEv2): %s\n", counted(input.tag_items.size(), "item").c_str());
    for (const ApeItem &item : input.tag_items)
        std::printf("  %s: %s%s\n", item.key.c_str(), item_summary(item).c_str(),
                    item.text            ? ""
                    : is_cover_art(item) ? " (a picture in FLAC outputs)"
                                         : " (not copied into outputs)");
}

void print_info(const Input &input, const Probe &probe, const PcmFormat &format, int bits)
{
    static bool first = true;
    if (!first)
        std::printf("\n");
    first = false;
    const bool known = probe.total_samples != 0xFFFFFFFF;
    std::printf("File: %s\n", input.name.c_str());
    std::printf("Sample rate: %u Hz\n", format.sample_rate);
    if (probe.stream_channels > format.channels)
        std::printf("Channels: %d (of %d in the stream: the first block of each group is decoded)\n",
                    format.channels, probe.stream_channels);
    else
        std::printf("Channels: %d\n", format.channels);
    std::printf("Bits per sample: %d\n", bits);
    std::printf("Bytes per sample: %d\n", format.bytes_per_sample);
    std::printf("Total samples: %s\n", known ? std::to_string(probe.total_samples).c_str() : "unknown");
    std::printf("Duration: %s\n",
                known ? (seconds_text(probe.total_samples, format.sample_rate) + " s").c_str() : "unknown");
    std::printf("Mode: %s\n", mode_words(probe.mode).c_str());
    if (input.leading.skipped())
        std::printf("Tags (ID3v2, before the stream): %s, passed over, not read\n",
                    counted(input.leading.skipped(), "byte").c_str());
    print_tag(input);
}

// The bytes of the stream that go out, [first, end); end ~0 for all to the stream's end.
struct ByteRange {
    uint64_t first = 0;
    uint64_t end = ~uint64_t{0};
};

// What the reads gave: the bytes of the range delivered, whether the stream reached its start, and
// the checksum errors counted before it.
struct Pumped {
    uint64_t bytes = 0;
    bool reached = false;
    int errors_before = 0;
};

// Reads the codec's PCM bytes until a short read or the range's end, handing those of the range
// to the output in large pieces; false when a write has failed. Reads end exactly at the range's
// bounds, so that the errors of the blocks before it are counted apart.
bool pump(const Host &host, PcmOutput &output, Progress &progress, const ByteRange &range, Pumped &pumped)
{
    // Left uninitialised: every byte written out was delivered first.
    unsigned char *buffer = output.free_buffer();
    size_t filled = 0;
    uint64_t position = 0; // of the stream's bytes read
    for (;;) {
        const bool before = position < range.first;
        const uint64_t bound = before ? range.first : range.end;
        const auto asked = static_cast<unsigned long>(std::min<uint64_t>(READ_SIZE, bound - position));
        const unsigned long got = asked ? host.codec->ReadBytes(asked, buffer + filled) : 0;
        position += got;
        progress.update(position);
        const bool ended = got < asked || position == range.end;
        if (before) {
            if (position == range.first)
                pumped.errors_before = host.plugin.GetNumErrors(host.plugin.context);
            if (got < asked)
                return true;
            continue;
        }
        pumped.reached = true;
        filled += got;
        pumped.bytes += got;
        if ((ended || filled + READ_SIZE > OUTPUT_SIZE) && filled) {
            output.hand_over(filled);
            if (ended)
                return true;
            buffer = output.free_buffer();
            if (!buffer)
                return false;
            filled = 0;
        }
        if (ended)
            return true;
    }
}

bool has_suffix(const std::string &name, const char *suffix)
{
    const size_t length = std::strlen(suffix);
    return name.size() >= length && strcasecmp(name.c_str() + name.size() - length, suffix) == 0;
}

// The format of the output: as chosen, else as -o's extension names it, else WAV.
OutputFormat output_format(const Options &options)
{
    OutputFormat format = options.format;
    if (!options.format_chosen && !format_from_extension(options.output, format))
        format = OutputFormat::wav;
    return format;
}

} // namespace

std::string output_path(const Options &options, const std::string &input, OutputFormat format)
{
    if (!options.output.empty())
        return options.output;
    const size_t slash = input.rfind('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    if (has_suffix(name, ".wv"))
        name.resize(name.size() - 3);
    name += format_extension(format);
    if (!options.directory.empty())
        return options.directory + (options.directory.back() == '/' ? "" : "/") + name;
    return (slash == std::string::npos ? std::string() : input.substr(0, slash + 1)) + name;
}

std::string planned_output(const Options &options, const std::string &input)
{
    return output_path(options, input, output_format(options));
}

namespace {

// Standard output, devices and FIFOs are written as they are; a name for standard output (such as
// /dev/stdout) that leads to a regular file is standard output too, not a file to replace.
bool is_stream(const std::string &path)
{
    if (path == "-")
        return true;
    struct stat target, link, standard_output;
    if (stat(path.c_str(), &target) != 0 || S_ISDIR(target.st_mode))
        return false;
    if (!S_ISREG(target.st_mode))
        return true;
    return lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
           fstat(STDOUT_FILENO, &standard_output) == 0 && standard_output.st_dev == target.st_dev &&
           standard_output.st_ino == target.st_ino;
}

bool same_file(const std::string &path, const struct stat &input)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && info.st_dev == input.st_dev && info.st_ino == input.st_ino;
}

// The end-of-file report: on the given stream (standard output, or standard error when the
// audio goes to standard output) unless quiet, or on standard error, whatever -q says, when the
// result is not the whole original.
// head names the input (and its output), what the frames and format it is followed by.
bool report_end(const Host &host, const std::string &head, const std::string &what, const Decoded &decoded,
                std::FILE *shown_on)
{
    const Report report = make_report(decoded);
    const std::string details = what + "; " + report.text;
    if (!report.whole) {
        std::fprintf(stderr, "talvern-decode: %s: not the whole original: %s\n", head.c_str(),
                     details.c_str());
        return false;
    }
    if (!host.options.quiet)
        std::fprintf(shown_on, "%s: %s\n", head.c_str(), details.c_str());
    return true;
}

std::string frames_text(uint64_t frames)
{
    return counted(frames, "frame");
}

// A hybrid stream's correction file, NAME.wvc (or .WVC) beside NAME.wv, which this decoder does
// not apply; "" when there is none or the input is not a file.
std::string correction_file(const Input &input)
{
    if (!input.regular())
        return "";
    std::string base = input.name;
    if (has_suffix(base, ".wv"))
        base.resize(base.size() - 3);
    for (const char *extension : {".wvc", ".WVC"}) {
        struct stat info;
        const std::string candidate = base + extension;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return candidate;
    }
    return "";
}

// The frames the part should have, as the report's total: 0xFFFFFFFF where unknown.
uint32_t part_total(const StreamPart &part, bool whole, uint32_t stream_total)
{
    if (whole)
        return stream_total;
    if (part.end == TO_THE_END || part.end - part.first >= 0xFFFFFFFF)
        return 0xFFFFFFFF;
    return static_cast<uint32_t>(part.end - part.first);
}

// Decodes the part of the stream into the sink; the report speaks of that part alone.
bool run_decoder(const Host &host, Input &input, const Probe &probe, const PcmFormat &format,
                 const StreamPart &part, Sink &sink, Decoded &decoded, std::string &error)
{
    Progress progress(!host.options.quiet && isatty(STDERR_FILENO), input.name,
                      static_cast<uint64_t>(format.frame_bytes()), format.sample_rate, probe.total_samples);
    const uint64_t frame_bytes = static_cast<uint64_t>(format.frame_bytes());
    // The whole stream is read to its end, whatever its headers say, so that more is seen too.
    const bool whole = part.first == 0 && (part.end == TO_THE_END || part.end == probe.total_samples);
    // Frames beyond what 64 bits of bytes count lie beyond any stream.
    const auto bytes_at = [frame_bytes](uint64_t frame) {
        return frame_bytes && frame > (~uint64_t{0} - 1) / frame_bytes ? ~uint64_t{0} - 1
                                                                       : frame * frame_bytes;
    };
    ByteRange range;
    if (!whole) {
        range.first = bytes_at(part.first);
        if (part.end != TO_THE_END)
            range.end = bytes_at(part.end);
    }
    // The MD5 is taken only where it can be the original's: the whole stream, every channel, and
    // no loss.
    std::optional<PcmDigest> digest;
    if (whole && (probe.mode & MODE_LOSSLESS) && probe.stream_channels <= format.channels)
        digest.emplace(format.bytes_per_sample);
    Pumped pumped;
    PcmOutput output(sink, digest ? &*digest : nullptr, OUTPUT_SIZE);
    const bool pumped_all = pump(host, output, progress, range, pumped);
    const bool written = output.finish() && pumped_all && sink.finish();
    if (!written && error.empty())
        error = sink.error();
    decoded.frames = frame_bytes ? pumped.bytes / frame_bytes : 0;
    input.frames = decoded.frames;
    input.sample_rate = format.sample_rate;
    decoded.crc_errors = host.plugin.GetNumErrors(host.plugin.context) - pumped.errors_before;
    decoded.part = !whole;
    decoded.ended_before_part = !pumped.reached && range.first > 0;
    decoded.total_samples = part_total(part, whole, probe.total_samples);
    decoded.sample_rate = format.sample_rate;
    decoded.stream_channels = probe.stream_channels;
    decoded.decoded_channels = format.channels;
    decoded.read_error = input.source.error();
    const int mode = host.plugin.GetMode(host.plugin.context);
    decoded.lossless = (mode & MODE_LOSSLESS) != 0;
    decoded.hybrid = (mode & MODE_HYBRID) != 0;
    unsigned char stored[MD5_SIZE];
    decoded.md5_stored = host.plugin.GetMD5Sum(host.plugin.context, stored) == 1;
    decoded.md5_matches = decoded.md5_stored && digest && digest->matches(stored);
    decoded.first_frame = probe.first_frame;
    decoded.blocks_passed_over = host.plugin.GetNumPassedOverBlocks(host.plugin.context);
    if (decoded.hybrid)
        decoded.correction_file = correction_file(input);
    return written;
}

bool verify(const Host &host, Input &input, const Probe &probe, const PcmFormat &format)
{
    std::unique_ptr<Sink> sink = make_null_sink();
    Decoded decoded;
    std::string error;
    run_decoder(host, input, probe, format, StreamPart{}, *sink, decoded, error);
    return report_end(host, input.name, frames_text(decoded.frames), decoded, stdout);
}

// Opens where the output goes: a temporary file beside its path, or a stream written as it is,
// staged first where the format's header cannot go ahead of the audio.
bool open_output(OutputFile &output, const std::string &path, bool forward, bool force)
{
    if (!is_stream(path))
        return output.create_beside(path, force);
    return output.open_stream(path) && (forward || output.stage());
}

void note(const Host &host, const Input &input, const std::string &text)
{
    if (!host.options.quiet)
        std::fprintf(stderr, "talvern-decode: %s: %s\n", input.name.c_str(), text.c_str());
}

// A note that counts as a warning in a batch's summary.
void warn(const Host &host, Input &input, const std::string &text)
{
    input.warned = true;
    note(host, input, text);
}

bool decode(const Host &host, Input &input, const Probe &probe, const PcmFormat &format, int bits)
{
    const Options &options = host.options;
    const OutputFormat kind = output_format(options);
    const std::string path = output_path(options, input.name, kind);
    const bool to_standard_output = path == "-";
    if (!is_stream(path) && same_file(path, input.info))
        return fail(input.name, path + " is the input itself");
    OutputFormat named;
    if (!options.format_chosen && !is_stream(path) && has_extension(path) &&
        !format_from_extension(path, named))
        return fail(input.name, "the extension of " + path +
                                    " names no format written here: --format chooses one of " +
                                    format_names());
    const uint64_t stream_frames = probe.total_samples == 0xFFFFFFFF ? UNKNOWN_FRAMES : probe.total_samples;
    StreamPart part;
    const std::string no_part =
        resolve_part(options.skip, options.until, format.sample_rate, stream_frames, part);
    if (!no_part.empty())
        return fail(input.name, no_part);
    const uint64_t expected_frames = part.end == TO_THE_END ? UNKNOWN_FRAMES : part.end - part.first;
    const std::string refusal = format_refusal(kind, format, expected_frames);
    if (!refusal.empty())
        return fail(input.name, std::string("cannot be written as ") + format_title(kind) + ": " + refusal);

    if (options.format_chosen && format_from_extension(path, named) && named != kind)
        warn(host, input,
             std::string("warning: ") + path + " is written as " + format_title(kind) +
                 " (--format), though its extension names " + format_title(named));

    std::vector<TagText> tags;
    if (kind != OutputFormat::raw) {
        tags = tag_texts(input.tag_items);
        if (input.leading.skipped() && holds_tags(kind))
            note(host, input, "the tags of its leading ID3v2 tag were not carried: the tag is passed over");
        if (!input.regular() && holds_tags(kind))
            note(host, input, "tags were not carried: they lie after the audio, and the input is read once");
        else if (!tags.empty() && !holds_tags(kind))
            note(host, input,
                 std::string("tags were not carried: ") + format_title(kind) +
                     " holds none (WAV, FLAC and AIFF do)");
    }

    OutputFile output;
    if (!open_output(output, path, writes_forward(kind, format, expected_frames), options.force))
        return fail(input.name, output.error());
    std::string error;
    std::unique_ptr<Sink> sink;
    if (kind == OutputFormat::raw) {
        sink = make_raw_sink(output.descriptor());
    } else if (kind == OutputFormat::flac) {
        const FlacSettings settings{options.compression_level, vorbis_comments(input.tag_items),
                                    cover_pictures(input.tag_items)};
        sink =
            make_flac_sink(output.descriptor(), output.seekable(), format, expected_frames, settings, error);
    } else {
        sink = make_audio_sink(output.descriptor(), output.seekable(), kind, format, expected_frames, tags,
                               error);
    }
    if (!sink)
        return fail(input.name, "cannot write " + output.where() + ": " + error);
    Decoded decoded;
    // A failed write keeps no output: none of the audio counts in a batch's summary.
    if (!run_decoder(host, input, probe, format, part, *sink, decoded, error)) {
        input.frames = 0;
        return fail(input.name, "cannot write " + output.where() + ": " + error);
    }
    const std::string shown = to_standard_output ? "standard output" : path;
    if (!output.commit()) {
        input.frames = 0;
        return fail(input.name, output.error());
    }

    const std::string from =
        decoded.part ? " (from frame " + std::to_string(part.first) + " of the stream)" : std::string();
    const std::string what = frames_text(decoded.frames) + from + ", " + std::to_string(format.sample_rate) +
                             " Hz, " + counted(static_cast<uint64_t>(format.channels), "channel") + ", " +
                             std::to_string(bits) + " bits";
    return report_end(host, input.name + " -> " + shown, what, decoded, to_standard_output ? stderr : stdout);
}

// The tag lies after the audio: a regular file is read there first, without moving its position.
void read_tag(Input &input)
{
    if (!input.regular())
        return;
    input.tag = read_ape_tag(input.fd, input.tag_items, input.tag_problem, &input.tag_oversized);
    if (input.tag == TagFound::damaged)
        input.tag_items.clear();
}

// Said once the input is known to be a stream, so that a refused input has one line only.
void warn_of_damaged_tag(const Host &host, Input &input)
{
    if (input.tag == TagFound::damaged)
        warn(host, input, "warning: its APEv2 tag is ignored: " + input.tag_problem);
}

// Opens the stream of an input and does what the options ask with it.
bool handle_input(const Host &host, const std::unique_ptr<Input> &input)
{
    std::string cause;
    read_tag(*input);
    Probe probe;
    if (!probe_stream(host.plugin, *input, probe, cause))
        return fail(input->name, cause);
    warn_of_damaged_tag(host, *input);
    if (!host.codec->SetInputStream(&input->replay))
        return fail(input->name, "the plug-in cannot bind it");
    const Binding binding{host.codec};

    PcmFormat format;
    format.sample_rate = static_cast<uint32_t>(host.codec->GetSampleRate());
    format.channels = host.codec->GetNumChannels();
    format.bytes_per_sample = probe.bytes_per_sample;
    format.is_float = (probe.mode & MODE_FLOAT) != 0;
    const int bits = host.codec->GetBitsPerSample();

    switch (host.options.action) {
    case Action::info:
        print_info(*input, probe, format, bits);
        return true;
    case Action::verify:
        return verify(host, *input, probe, format);
    default:
        return decode(host, *input, probe, format, bits);
    }
}

} // namespace

bool process_input(const Host &host, const std::string &path, InputOutcome &outcome)
{
    std::string cause;
    const std::unique_ptr<Input> input = open_input(path, cause);
    outcome.done = input ? handle_input(host, input) : fail(path, cause);
    outcome.warned = input && input->warned;
    outcome.audio_milliseconds = input ? whole_milliseconds(input->frames, input->sample_rate) : 0;
    return outcome.done;
}
