#include "transcode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "output_file.h"
#include "sinks.h"
#include "streams.h"
#include "wavpack.h"

namespace {

// The codec's stream face is read in pieces of this size, as a host reads it.
constexpr unsigned long READ_SIZE = 4096;

bool fail(const std::string &input, const std::string &cause)
{
    std::fprintf(stderr, "talvern-decode: %s: %s\n", input.c_str(), cause.c_str());
    return false;
}

// What the decoder's own queries say of a stream, from an open of the process's one decoder
// context. The codec's binding opens that same context again afterwards, so the pointer stays
// valid for the counters read once decoding is done.
struct Probe {
    WavpackContext *context = nullptr;
    int mode = 0;
    uint32_t total_samples = 0;
    int bytes_per_sample = 0;
    int stream_channels = 0;
};

// The open's own failure message is kept for the report, which then carries the plug-in's
// line in full instead of a second line of its own.
bool probe_stream(WavpackPlugin &plugin, const std::string &input, Probe &probe, std::string &cause)
{
    TalvernFileStream stream(input.c_str());
    if (!stream.IsOpen()) {
        cause = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    char message[80] = "";
    probe.context = plugin.OpenFileInput(&stream, message);
    if (!probe.context) {
        cause = std::string("not a WavPack 4 stream (TalvernAudioCodecWAVPACK: ") + message + ")";
        return false;
    }
    probe.mode = plugin.GetMode(probe.context);
    probe.total_samples = plugin.GetNumSamples(probe.context);
    probe.bytes_per_sample = plugin.GetBytesPerSample(probe.context);
    probe.stream_channels = plugin.GetNumChannels(probe.context);
    return true;
}

bool check_readable(const std::string &input, struct stat &info, std::string &cause)
{
    if (stat(input.c_str(), &info) != 0) {
        cause = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        cause = "cannot read: it is a folder";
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

std::string seconds_text(uint64_t frames, uint32_t sample_rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", sample_rate ? static_cast<double>(frames) / sample_rate : 0.0);
    return text;
}

std::string milliseconds_text(uint32_t milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%03u s", milliseconds / 1000, milliseconds % 1000);
    return text;
}

void print_info(const std::string &input, const Probe &probe, const PcmFormat &format, int bits,
                uint32_t duration_ms)
{
    static bool first = true;
    if (!first)
        std::printf("\n");
    first = false;
    const bool known = probe.total_samples != 0xFFFFFFFF;
    std::printf("File: %s\n", input.c_str());
    std::printf("Sample rate: %u Hz\n", format.sample_rate);
    if (probe.stream_channels > format.channels)
        std::printf("Channels: %d (of %d in the stream: the first block of each group is decoded)\n",
                    format.channels, probe.stream_channels);
    else
        std::printf("Channels: %d\n", format.channels);
    std::printf("Bits per sample: %d\n", bits);
    std::printf("Bytes per sample: %d\n", format.bytes_per_sample);
    std::printf("Total samples: %s\n", known ? std::to_string(probe.total_samples).c_str() : "unknown");
    std::printf("Duration: %s\n", known ? milliseconds_text(duration_ms).c_str() : "unknown");
    std::printf("Mode: %s\n", mode_words(probe.mode).c_str());
}

// Percent done and speed as a multiple of real time, on one line of a terminal's standard error.
class Progress {
  public:
    Progress(bool shown, const std::string &input, const PcmFormat &format, uint32_t total_samples)
        : shown_(shown), input_(input), frame_bytes_(static_cast<uint64_t>(format.frame_bytes())),
          sample_rate_(format.sample_rate), total_samples_(total_samples), start_(Clock::now()), last_(start_)
    {
    }
    ~Progress()
    {
        if (drawn_)
            std::fprintf(stderr, "\r\033[K");
    }

    void update(uint64_t bytes)
    {
        if (!shown_ || frame_bytes_ == 0)
            return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(250))
            return;
        last_ = now;
        drawn_ = true;
        const uint64_t frames = bytes / frame_bytes_;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double speed = sample_rate_ ? static_cast<double>(frames) / sample_rate_ / elapsed : 0.0;
        if (total_samples_ != 0xFFFFFFFF && total_samples_ != 0)
            std::fprintf(stderr, "\r%s: %3d%%  %.1fx real time\033[K", input_.c_str(),
                         static_cast<int>(std::min<uint64_t>(frames * 100 / total_samples_, 100)), speed);
        else
            std::fprintf(stderr, "\r%s: %s  %.1fx real time\033[K", input_.c_str(),
                         seconds_text(frames, sample_rate_).c_str(), speed);
    }

  private:
    using Clock = std::chrono::steady_clock;
    bool shown_;
    bool drawn_ = false;
    std::string input_;
    uint64_t frame_bytes_;
    uint32_t sample_rate_;
    uint32_t total_samples_;
    Clock::time_point start_;
    Clock::time_point last_;
};

// Reads the codec's PCM bytes until a short read, handing them to the sink; false with error set
// when the sink fails.
bool pump(TalvernStream &pcm, Sink &sink, Progress &progress, uint64_t &bytes, std::string &error)
{
    unsigned char piece[READ_SIZE];
    for (;;) {
        const unsigned long got = pcm.ReadBytes(READ_SIZE, piece);
        if (got && !sink.write(piece, got)) {
            error = sink.error();
            return false;
        }
        bytes += got;
        progress.update(bytes);
        if (got < READ_SIZE)
            return true;
    }
}

bool has_suffix(const std::string &name, const char *suffix)
{
    const size_t length = std::strlen(suffix);
    return name.size() >= length && strcasecmp(name.c_str() + name.size() - length, suffix) == 0;
}

std::string output_path(const Options &options, const std::string &input)
{
    if (!options.output.empty())
        return options.output;
    const size_t slash = input.rfind('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    if (has_suffix(name, ".wv"))
        name.resize(name.size() - 3);
    name += options.raw ? ".raw" : ".wav";
    if (!options.directory.empty())
        return options.directory + (options.directory.back() == '/' ? "" : "/") + name;
    return (slash == std::string::npos ? std::string() : input.substr(0, slash + 1)) + name;
}

bool same_file(const std::string &path, const struct stat &input)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && info.st_dev == input.st_dev && info.st_ino == input.st_ino;
}

std::string checksum_report(int errors, uint64_t frames)
{
    return std::to_string(errors) + (errors == 1 ? " checksum error" : " checksum errors") + " in " +
           std::to_string(frames) + " frames: the damaged blocks are muted";
}

struct Decoded {
    uint64_t frames = 0;
    int crc_errors = 0;
};

bool run_decoder(const Host &host, const std::string &input, const Probe &probe, const PcmFormat &format,
                 Sink &sink, Decoded &decoded, std::string &error)
{
    Progress progress(!host.options.quiet && isatty(STDERR_FILENO), input, format, probe.total_samples);
    uint64_t bytes = 0;
    const bool written = pump(*host.codec, sink, progress, bytes, error) && sink.finish();
    if (!written && error.empty())
        error = sink.error();
    decoded.frames = format.frame_bytes() ? bytes / static_cast<uint64_t>(format.frame_bytes()) : 0;
    decoded.crc_errors = host.plugin.GetNumErrors(probe.context);
    return written;
}

bool verify(const Host &host, const std::string &input, const Probe &probe, const PcmFormat &format)
{
    std::unique_ptr<Sink> sink = make_null_sink();
    Decoded decoded;
    std::string error;
    run_decoder(host, input, probe, format, *sink, decoded, error);
    if (decoded.crc_errors)
        return fail(input, checksum_report(decoded.crc_errors, decoded.frames));
    if (!host.options.quiet)
        std::printf("%s: %llu frames, no checksum errors\n", input.c_str(),
                    static_cast<unsigned long long>(decoded.frames));
    return true;
}

bool decode(const Host &host, const std::string &input, const struct stat &input_info, const Probe &probe,
            const PcmFormat &format, int bits)
{
    const Options &options = host.options;
    const std::string path = output_path(options, input);
    const bool to_standard_output = path == "-";
    const std::string shown = to_standard_output ? "standard output" : path;
    if (!to_standard_output && same_file(path, input_info))
        return fail(input, path + " is the input itself");

    OutputFile output;
    const bool direct = to_standard_output && options.raw;
    if (!direct && !(to_standard_output ? output.create_for_standard_output()
                                        : output.create_beside(path, options.force)))
        return fail(input, output.error());
    const int fd = direct ? STDOUT_FILENO : output.descriptor();

    std::string error;
    const uint64_t expected_frames = probe.total_samples == 0xFFFFFFFF ? UNKNOWN_FRAMES : probe.total_samples;
    std::unique_ptr<Sink> sink =
        options.raw ? make_raw_sink(fd) : make_audio_sink(fd, true, OutputFormat::wav, format, expected_frames, {}, error);
    if (!sink)
        return fail(input, error);
    Decoded decoded;
    if (!run_decoder(host, input, probe, format, *sink, decoded, error))
        return fail(input, "cannot write " + shown + ": " + error);
    if (!direct && !output.commit())
        return fail(input, output.error());

    if (!options.quiet)
        std::fprintf(to_standard_output ? stderr : stdout,
                     "%s -> %s: %llu frames, %u Hz, %d channels, %d bits\n", input.c_str(), shown.c_str(),
                     static_cast<unsigned long long>(decoded.frames), format.sample_rate, format.channels,
                     bits);
    if (decoded.crc_errors)
        return fail(input, checksum_report(decoded.crc_errors, decoded.frames) + " in " + shown);
    return true;
}

} // namespace

bool process_input(const Host &host, const std::string &input)
{
    struct stat input_info;
    std::string cause;
    Probe probe;
    if (!check_readable(input, input_info, cause) || !probe_stream(host.plugin, input, probe, cause))
        return fail(input, cause);

    TalvernFileStream stream(input.c_str());
    if (!stream.IsOpen())
        return fail(input, std::string("cannot read: ") + std::strerror(errno));
    if (!host.codec->SetInputStream(&stream))
        return fail(input, "the plug-in cannot bind it");
    const Binding binding{host.codec};

    PcmFormat format;
    format.sample_rate = static_cast<uint32_t>(host.codec->GetSampleRate());
    format.channels = host.codec->GetNumChannels();
    format.bytes_per_sample = probe.bytes_per_sample;
    format.is_float = (probe.mode & MODE_FLOAT) != 0;
    const int bits = host.codec->GetBitsPerSample();

    switch (host.options.action) {
    case Action::info:
        print_info(input, probe, format, bits,
                   static_cast<uint32_t>(host.codec->GetDurationInMilliseconds()));
        return true;
    case Action::verify:
        return verify(host, input, probe, format);
    default:
        return decode(host, input, input_info, probe, format, bits);
    }
}
