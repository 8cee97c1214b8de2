// Writes one benchmark stream to a file, or decodes one file held in memory through the plug-in:
// the driver for instruction counts and for comparisons with other decoders.
//
//   talvern_bench_decode --list
//   talvern_bench_decode --write KIND OUT.wv [SECONDS]
//   talvern_bench_decode [--unpack] FILE.wv
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio.h"
#include "stream_kinds.h"
#include "streams.h"

namespace {

// channels stays 0 when the stream cannot be opened, which is how main recognises the failure.
struct Decoded {
    unsigned long long frames = 0;
    int channels = 0;
};

// Everything that is counted: binding or opening, and reading to the end. Instruction counts
// are collected inside this function only, so it must stay a function of its own.
[[gnu::noinline]] Decoded measured_decode(WavpackPlugin &plugin, const std::vector<uint8_t> &bytes,
                                          bool unpack)
{
    Decoded out;
    TalvernMemoryStream input(bytes.data(), bytes.size());
    if (unpack) {
        char error[80];
        WavpackContext *context = plugin.OpenFileInput(&input, error);
        if (!context)
            return out;
        // The reduced count gives the values per unpacked frame; 0 falls back to the full channel
        // count. It also divides the buffer below, so it must not be 0 there.
        out.channels = plugin.GetReducedChannels(context);
        if (out.channels == 0)
            out.channels = plugin.GetNumChannels(context);
        static int32_t samples[4096 * 2];
        // Splits the 8192 values among the channels: stereo gets 4096 frames a call, six channels
        // get 1365, which fill 8190 values.
        const uint32_t request = static_cast<uint32_t>(4096 * 2 / out.channels);
        uint32_t got;
        while ((got = plugin.UnpackSamples(context, samples, request)) != 0)
            out.frames += got;
        return out;
    }
    TalvernAudioCodec *codec = plugin.CreateCodec();
    if (codec->SetInputStream(&input)) {
        out.channels = codec->GetNumChannels();
        // Sample sizes round up to whole bytes, so a 24-bit stereo frame takes 2 * 3 = 6 bytes.
        const unsigned long frame_bytes =
            static_cast<unsigned long>(out.channels * ((codec->GetBitsPerSample() + 7) / 8));
        static unsigned char destination[4096];
        TalvernStream *face = codec;
        unsigned long long delivered = 0;
        unsigned long got;
        // A read shorter than the buffer ends the stream; a length that is a multiple of 4096
        // costs one more read that returns 0.
        do {
            got = face->ReadBytes(sizeof destination, destination);
            delivered += got;
        } while (got == sizeof destination);
        // Turns bytes into whole frames, 6000 bytes at 6 each being 1000, and guards against a
        // division by zero.
        out.frames = frame_bytes ? delivered / frame_bytes : 0;
    }
    // Reached whether or not binding succeeded, and while input still exists.
    plugin.DestroyCodec(codec);
    return out;
}

// Returns the exit status, so that main can return the call directly.
int usage()
{
    std::fprintf(stderr,
                 "usage: talvern_bench_decode --list | --write KIND OUT.wv [SECONDS] | [--unpack] FILE.wv\n");
    return 2;
}

int write_stream(WavpackPlugin &plugin, const char *name, const char *path, double seconds)
{
    // Looked up first, so that a mistyped name fails before any audio is decoded.
    const StreamKind *kind = find_stream_kind(name);
    if (!kind) {
        std::fprintf(stderr, "talvern_bench_decode: no stream kind %s (see --list)\n", name);
        return 2;
    }
    SourceAudio source = music_source(plugin, TALVERN_CORPUS_DIR, seconds);
    if (source.samples.empty()) {
        std::fprintf(stderr, "talvern_bench_decode: %s\n", source.origin.c_str());
        return 1;
    }
    BenchStream stream = make_bench_stream(*kind, source);
    // Decodes the stream back through the plug-in; a stream that was not built is reported without
    // being decoded.
    std::string fault = stream.error.empty() ? check_bench_stream(plugin, stream) : stream.error;
    if (!fault.empty()) {
        std::fprintf(stderr, "talvern_bench_decode: %s: %s\n", name, fault.c_str());
        return 1;
    }
    // Opened only after all checks have passed, because "wb" empties an existing file.
    std::FILE *file = std::fopen(path, "wb");
    bool written =
        file && std::fwrite(stream.bytes.data(), 1, stream.bytes.size(), file) == stream.bytes.size();
    // Buffered data may reach the disk only in fclose, so its failure counts as a failed write
    // even after a full fwrite.
    if (file && std::fclose(file) != 0)
        written = false;
    if (!written) {
        std::fprintf(stderr, "talvern_bench_decode: cannot write %s\n", path);
        return 1;
    }
    std::printf("%s: %llu frames of %s\n", name, static_cast<unsigned long long>(stream.frames),
                source.origin.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Loaded before the arguments are looked at, so every mode, --list included, needs the
    // plug-in.
    WavpackPlugin plugin;
    if (!plugin.load(TALVERN_PLUGIN_PATH)) {
        std::fprintf(stderr, "talvern_bench_decode: %s\n", plugin.error.c_str());
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const StreamKind &kind : stream_kinds())
            std::printf("%-14s %s\n", kind.name, kind.description);
        return 0;
    }
    // Without SECONDS the stream is made from 10 seconds of audio.
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--write") == 0)
        return write_stream(plugin, argv[2], argv[3], argc == 5 ? std::atof(argv[4]) : 10);

    // In both decoding forms the file is the last argument: argv[1] alone, or argv[2] after
    // --unpack.
    bool unpack = argc == 3 && std::strcmp(argv[1], "--unpack") == 0;
    if (argc != 2 && !unpack)
        return usage();
    std::vector<uint8_t> bytes;
    // The file is read here, outside measured_decode, so that file access stays out of the
    // instruction counts.
    if (!read_whole_file(argv[argc - 1], bytes)) {
        std::fprintf(stderr, "talvern_bench_decode: cannot read %s\n", argv[argc - 1]);
        return 1;
    }
    Decoded decoded = measured_decode(plugin, bytes, unpack);
    if (decoded.channels == 0) {
        std::fprintf(stderr, "talvern_bench_decode: cannot open %s\n", argv[argc - 1]);
        return 1;
    }
    std::printf("frames %llu channels %d\n", decoded.frames, decoded.channels);
    return 0;
}
