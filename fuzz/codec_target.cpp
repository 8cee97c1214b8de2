// Fuzz target of the plug-in as a host uses it: the module loaded with dlopen, a codec created
// through its entry points and bound to the input with SetInputStream, then ReadBytes on the
// codec's stream face in sizes taken from the input until a short read, each into a buffer of
// exactly the size asked for. Besides memory faults and leaks it checks that an unbound codec
// answers 0 and delivers nothing, that no read returns more than asked, that a stream read to its
// end ends on a whole frame, stays ended and counts at most two damaged blocks per header (a
// block counts once for itself and once for frames lost before it), and, when control bit 0x40
// is set, that a codec superseded by a later binding delivers nothing.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "TalvernAudioCodec.h"
#include "fuzz_input.h"
#include "stream_bounds.h"
#include "plugin_loader.h"
#include "streams.h"

namespace {

// PCM bytes read per input: many blocks of a short stream, a bounded time for one that
// announces billions of frames.
constexpr unsigned long long BYTE_BUDGET = 1 << 19;

WavpackPlugin plugin;

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_codec: %s\n", what);
        std::abort();
    }
}

// 1 to 65026 bytes, small reads more often than large ones.
unsigned long read_size(uint8_t control)
{
    return 1 + static_cast<unsigned long>(control) * control;
}

bool answers_unbound(TalvernAudioCodec *codec)
{
    return codec->GetSampleRate() == 0 && codec->GetNumChannels() == 0 && codec->GetBitsPerSample() == 0 &&
           codec->GetDurationInMilliseconds() == 0 && codec->GetSamplePolarity() == 0 &&
           codec->GetSampleEndianness() == 0 && codec->GetSampleOrder() == 0;
}

// Reads through the stream face as a host does, until a short read or the budget.
void read_all(TalvernAudioCodec *codec, const FuzzInput &input)
{
    TalvernStream *face = codec;
    unsigned long long total = 0;
    for (size_t turn = 0; total < BYTE_BUDGET; ++turn) {
        const unsigned long count = read_size(input.schedule[turn % SCHEDULE_LENGTH]);
        std::unique_ptr<unsigned char[]> destination(new unsigned char[count]);
        const unsigned long got = face->ReadBytes(count, destination.get());
        require(got <= count, "a read delivers at most the bytes asked for");
        total += got;
        if (got < count) {
            const unsigned long long frame =
                1ull * codec->GetNumChannels() * plugin.GetBytesPerSample(plugin.context);
            require(frame == 0 || total % frame == 0, "a stream ends on a whole frame");
            require(face->ReadBytes(count, destination.get()) == 0, "a stream that has ended stays ended");
            break;
        }
    }
    require(static_cast<size_t>(plugin.GetNumErrors(plugin.context)) <=
                2 * stream_bounds::headers(input.stream.data(), input.stream.size()),
            "no more damaged-block counts than two per header");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!plugin.load(TALVERN_PLUGIN_PATH)) {
        std::fprintf(stderr, "fuzz_codec: cannot load %s: %s\n", TALVERN_PLUGIN_PATH, plugin.error.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input;
    if (!split_fuzz_input(data, size, input))
        return 0;
    TalvernMemoryStream stream(input.stream.data(), input.stream.size(), input.max_chunk);
    TalvernAudioCodec *codec = plugin.CreateCodec();
    if (codec->SetInputStream(&stream)) {
        codec->GetSampleRate();
        codec->GetDurationInMilliseconds();
        codec->GetSamplePolarity();
        read_all(codec, input);
    } else {
        require(answers_unbound(codec), "an unbound codec answers 0");
        unsigned char untouched = 0;
        require(codec->ReadBytes(1, &untouched) == 0, "an unbound codec delivers nothing");
    }

    if (data[0] & 0x40) {
        TalvernMemoryStream again(input.stream.data(), input.stream.size(), input.max_chunk);
        TalvernAudioCodec *later = plugin.CreateCodec();
        if (later->SetInputStream(&again)) {
            unsigned char untouched = 0;
            require(codec->ReadBytes(1, &untouched) == 0, "a superseded codec delivers nothing");
            read_all(later, input);
        }
        plugin.DestroyCodec(later);
    }
    plugin.DestroyCodec(codec);
    return 0;
}
