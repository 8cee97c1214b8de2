// Decoding speed of streams held in memory, as a host reads them (the codec's ReadBytes) and
// straight from the decoder (WavpackUnpackSamples), both through the loaded plug-in.
//
//   talvern_bench [--seconds=N] [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "audio.h"
#include "stream_kinds.h"
#include "streams.h"

namespace {

constexpr unsigned long host_read_size = 4096;
// Counted in frames, not values: a stereo request fills 8192 values.
constexpr uint32_t unpack_frames = 4096;

void set_counters(benchmark::State &state, const BenchStream &stream)
{
    // PCM bytes of one pass: 441000 frames of 16-bit stereo make 1764000.
    const double pcm = static_cast<double>(stream.frames) * stream.channels * stream.bytes_per_sample;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<int64_t>(pcm)));
    // An invariant rate is multiplied by the iterations and divided by the measured time, so the
    // value given is that of one pass. For x_realtime that is the length in seconds: 10 s of audio
    // decoded in 0.05 s gives 200.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(stream.frames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(stream.frames) / stream.sample_rate,
                                                      benchmark::Counter::kIsIterationInvariantRate);
    // Compressed size over PCM size, independent of time; smaller means better compression.
    state.counters["ratio"] = static_cast<double>(stream.bytes.size()) / pcm;
}

// Binds a fresh codec per pass and reads the PCM bytes in host-sized reads.
void decode_read_bytes(benchmark::State &state, WavpackPlugin *plugin, const BenchStream *stream)
{
    TalvernMemoryStream input(stream->bytes.data(), stream->bytes.size());
    std::vector<uint8_t> destination(host_read_size);
    uint64_t delivered = 0;
    for (auto _ : state) {
        // One input serves all passes, so it must be rewound before a codec is bound to it.
        // Creating, binding and destroying the codec lie inside the loop and are part of the
        // measured time.
        input.SeekToPosition(0);
        TalvernAudioCodec *codec = plugin->CreateCodec();
        codec->SetInputStream(&input);
        TalvernStream *face = codec;
        // Reset in each pass, so the check after the loop sees the last pass alone.
        delivered = 0;
        unsigned long got;
        do {
            got = face->ReadBytes(host_read_size, destination.data());
            delivered += got;
        } while (got == host_read_size);
        // Keeps the compiler from treating the decoded bytes as unused.
        benchmark::DoNotOptimize(destination.data());
        plugin->DestroyCodec(codec);
    }
    // Compared outside the loop, so the check costs no measured time.
    if (delivered != stream->frames * static_cast<uint64_t>(stream->channels * stream->bytes_per_sample))
        state.SkipWithError("the codec delivered fewer bytes than the stream holds");
    set_counters(state, *stream);
}

// Opens the stream with the decoder itself and unpacks it in large requests.
void decode_unpack(benchmark::State &state, WavpackPlugin *plugin, const BenchStream *stream)
{
    TalvernMemoryStream input(stream->bytes.data(), stream->bytes.size());
    // Room for one full request at the stream's channel count; UnpackSamples writes a value per
    // channel for each frame.
    std::vector<int32_t> samples(size_t{unpack_frames} * static_cast<size_t>(stream->channels));
    uint64_t frames = 0;
    for (auto _ : state) {
        input.SeekToPosition(0);
        char error[80];
        WavpackContext *context = plugin->OpenFileInput(&input, error);
        frames = 0;
        uint32_t got;
        // Short counts are added and the loop goes on; only 0 means the end of the stream.
        while ((got = plugin->UnpackSamples(context, samples.data(), unpack_frames)) != 0)
            frames += got;
        benchmark::DoNotOptimize(samples.data());
    }
    if (frames != stream->frames)
        state.SkipWithError("the decoder delivered fewer frames than the stream holds");
    set_counters(state, *stream);
}

// Checks the stream once, then registers both ways of decoding it.
bool add_stream(WavpackPlugin &plugin, const std::string &name, BenchStream stream)
{
    // The registered benchmarks hold raw pointers until they run, long after this call returns.
    // The list is therefore static, and each stream has its own allocation so that growth of the
    // vector does not move it.
    static std::vector<std::unique_ptr<BenchStream>> streams;
    // An error from building or reading the stream takes precedence, and such a stream is not
    // decoded at all.
    std::string fault = stream.error.empty() ? check_bench_stream(plugin, stream) : stream.error;
    if (!fault.empty()) {
        std::fprintf(stderr, "talvern_bench: %s: %s\n", name.c_str(), fault.c_str());
        return false;
    }
    streams.push_back(std::make_unique<BenchStream>(std::move(stream)));
    benchmark::RegisterBenchmark(("ReadBytes/" + name).c_str(), decode_read_bytes, &plugin,
                                 streams.back().get())
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("UnpackSamples/" + name).c_str(), decode_unpack, &plugin,
                                 streams.back().get())
        ->Unit(benchmark::kMillisecond);
    return true;
}

bool parse_seconds(int argc, char **argv, double &seconds)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            // The prefix is 10 characters long, so the number starts at argv[i] + 10. Text that is
            // no number gives 0, which the final test rejects; of repeated options the last one
            // counts.
            seconds = std::atof(argv[i] + 10);
            continue;
        }
        std::fprintf(stderr, "talvern_bench: unknown option %s\n", argv[i]);
        return false;
    }
    return seconds > 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before parse_seconds: it removes the library's own options from argv, and
    // parse_seconds refuses whatever it does not know.
    benchmark::Initialize(&argc, argv);
    double seconds = 10;
    if (!parse_seconds(argc, argv, seconds))
        return 2;

    // The benchmarks registered by add_stream keep a pointer to this object.
    static WavpackPlugin plugin;
    if (!plugin.load(TALVERN_PLUGIN_PATH)) {
        std::fprintf(stderr, "talvern_bench: %s\n", plugin.error.c_str());
        return 1;
    }
    SourceAudio source = music_source(plugin, TALVERN_CORPUS_DIR, seconds);
    if (source.samples.empty()) {
        std::fprintf(stderr, "talvern_bench: %s\n", source.origin.c_str());
        return 1;
    }
    benchmark::AddCustomContext("audio", source.origin);
    benchmark::AddCustomContext("seconds", std::to_string(seconds));

    // Every stream is built and checked before anything is measured, and the first bad one ends
    // the program with status 1.
    for (const StreamKind &kind : stream_kinds())
        if (!add_stream(plugin, kind.name, make_bench_stream(kind, source)))
            return 1;
    for (auto &[name, stream] : corpus_streams(TALVERN_CORPUS_DIR))
        if (!add_stream(plugin, "corpus/" + name, std::move(stream)))
            return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
