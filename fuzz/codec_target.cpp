// Fuzz target of the plug-in as a host uses it: the module loaded with dlopen, a codec created
// through its entry points and bound to the input with SetInputStream, then ReadBytes on the
// codec's stream face in sizes taken from the input until a short read, each into a buffer of
// exactly the size asked for. Besides memory faults and leaks it checks that an unbound codec
// answers 0 and delivers nothing, that no read returns more than asked, that a stream read to its
// end ends on a whole frame, stays ended and counts at most two damaged blocks per header (a
// block counts once for itself and once for frames lost before it), and, when control bit 0x40
// is set, that a codec superseded by a later binding delivers nothing.
//
// The same bytes are delivered whatever the host's read size and whatever variant of the
// decorrelation passes and of the residual decoder runs: each input is read again in two more
// bindings, in reads of 256 bytes (less than one chunk of any stream but 8-bit mono) through a copy
// of the module forced to the plain passes and the plain residual decoder, and in reads of 64 KiB (as
// talvern-decode reads) through the module as loaded; the read in sizes from the input goes through a copy
// forced to another variant in turn. The three must give the same bytes, damaged blocks included, and the
// same checksum errors.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TalvernAudioCodec.h"
#include "fuzz_input.h"
#include "stream_bounds.h"
#include "plans.h"
#include "plugin_loader.h"
#include "streams.h"
#include "writer_streams.h"

namespace {

// PCM bytes read per input: many blocks of a short stream, a bounded time for one that
// announces billions of frames.
constexpr unsigned long long BYTE_BUDGET = 1 << 19;

WavpackPlugin plugin;

// Copies of the module, each forced to one variant of the decorrelation passes (one the processor
// lacks gives way to the best it has) and the residual decoder a processor of that kind runs: the
// plain passes and the plain residual decoder first.
const char *const VARIANT_NAMES[] = {"scalar", "sse41", "avx2", "avx512"};
const char *const RESIDUAL_NAMES[] = {"scalar", "scalar", "avx2", "avx2"};
constexpr size_t VARIANT_COUNT = sizeof VARIANT_NAMES / sizeof VARIANT_NAMES[0];
WavpackPlugin variant_plugins[VARIANT_COUNT];

constexpr unsigned long SMALL_READ = 256;
constexpr unsigned long LARGE_READ = 65536;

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

// What a codec delivered: its bytes, whether a short read ended them (rather than the budget),
// and the checksum errors counted by then.
struct Delivery {
    std::vector<unsigned char> bytes;
    bool ended = false;
    int crc_errors = 0;
};

// Reads through the stream face as a host does, until a short read or the budget: in sizes from
// the schedule, or all of one size.
Delivery read_all(const WavpackPlugin &module, TalvernAudioCodec *codec, const FuzzInput &input,
                  unsigned long fixed_size = 0)
{
    Delivery out;
    TalvernStream *face = codec;
    for (size_t turn = 0; out.bytes.size() < BYTE_BUDGET; ++turn) {
        const unsigned long count =
            fixed_size ? fixed_size : read_size(input.schedule[turn % SCHEDULE_LENGTH]);
        std::unique_ptr<unsigned char[]> destination(new unsigned char[count]);
        const unsigned long got = face->ReadBytes(count, destination.get());
        require(got <= count, "a read delivers at most the bytes asked for");
        out.bytes.insert(out.bytes.end(), destination.get(), destination.get() + got);
        if (got < count) {
            const unsigned long long frame =
                1ull * codec->GetNumChannels() * module.GetBytesPerSample(module.context);
            require(frame == 0 || out.bytes.size() % frame == 0, "a stream ends on a whole frame");
            require(face->ReadBytes(count, destination.get()) == 0, "a stream that has ended stays ended");
            out.ended = true;
            break;
        }
    }
    out.crc_errors = module.GetNumErrors(module.context);
    require(static_cast<size_t>(out.crc_errors) <=
                2 * stream_bounds::headers(input.stream.data(), input.stream.size()),
            "no more damaged-block counts than two per header");
    return out;
}

// A new binding of the input in module, read in pieces of read_size; nothing when it is refused.
Delivery read_binding(const WavpackPlugin &module, const FuzzInput &input, unsigned long read_size)
{
    Delivery out;
    TalvernMemoryStream stream(input.stream.data(), input.stream.size(), input.max_chunk);
    TalvernAudioCodec *codec = module.CreateCodec();
    if (codec->SetInputStream(&stream))
        out = read_all(module, codec, input, read_size);
    module.DestroyCodec(codec);
    return out;
}

// Two deliveries of one input agree: the same bytes as far as both go and, where one was read
// whole (to a short read within the budget), the same length; the same checksum errors where
// both were.
void require_same(const Delivery &a, const Delivery &b)
{
    const size_t common = a.bytes.size() < b.bytes.size() ? a.bytes.size() : b.bytes.size();
    require(std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<long>(common), b.bytes.begin()),
            "the bytes do not depend on the read size or the variant of the passes");
    const bool a_whole = a.ended && a.bytes.size() < BYTE_BUDGET;
    const bool b_whole = b.ended && b.bytes.size() < BYTE_BUDGET;
    if (a_whole || b_whole)
        require(a.bytes.size() == b.bytes.size(),
                "the length does not depend on the read size or the variant");
    if (a_whole && b_whole)
        require(a.crc_errors == b.crc_errors,
                "the checksum errors do not depend on the read size or the variant of the passes");
}

// Loads a copy of the module with the variant forced, and fixes the variant by a first decode of
// a stream with passes: the module chooses at its first one.
void load_variant(WavpackPlugin &copy, const char *name, const char *residuals,
                  const std::filesystem::path &folder)
{
    const std::filesystem::path path = folder / (std::string("TalvernAudioCodecWAVPACK-") + name + ".so");
    std::filesystem::copy_file(TALVERN_PLUGIN_PATH, path, std::filesystem::copy_options::overwrite_existing);
    setenv("TALVERN_DECORR", name, 1);
    setenv("TALVERN_RESIDUALS", residuals, 1);
    const bool loaded = copy.load(path.c_str());
    std::filesystem::remove(path);
    if (!loaded) {
        std::fprintf(stderr, "fuzz_codec: cannot load a copy of %s: %s\n", TALVERN_PLUGIN_PATH,
                     copy.error.c_str());
        std::abort();
    }
    static const wvw::WrittenStream first = wvw::write_stream(
        writer_streams::music_pcm(256, 2, 16), plans::plan({2}, 2, plans::stereo_passes(), {256}));
    FuzzInput input;
    input.stream = first.bytes;
    require(!read_binding(copy, input, LARGE_READ).bytes.empty(), "a copy of the module decodes a stream");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!plugin.load(TALVERN_PLUGIN_PATH)) {
        std::fprintf(stderr, "fuzz_codec: cannot load %s: %s\n", TALVERN_PLUGIN_PATH, plugin.error.c_str());
        std::abort();
    }
    const char *forced = std::getenv("TALVERN_DECORR");
    const std::string before = forced ? forced : "";
    const char *forced_residuals = std::getenv("TALVERN_RESIDUALS");
    const std::string residuals_before = forced_residuals ? forced_residuals : "";
    char folder[] = "/tmp/talvern-fuzz-codec.XXXXXX";
    require(mkdtemp(folder) != nullptr, "a folder for the copies of the module");
    for (size_t v = 0; v < VARIANT_COUNT; ++v)
        load_variant(variant_plugins[v], VARIANT_NAMES[v], RESIDUAL_NAMES[v], folder);
    std::filesystem::remove(folder);
    if (forced)
        setenv("TALVERN_DECORR", before.c_str(), 1);
    else
        unsetenv("TALVERN_DECORR");
    if (forced_residuals)
        setenv("TALVERN_RESIDUALS", residuals_before.c_str(), 1);
    else
        unsetenv("TALVERN_RESIDUALS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input;
    if (!split_fuzz_input(data, size, input))
        return 0;
    // The read in sizes from the input through a variant other than the plain passes, chosen by
    // the schedule's first bytes.
    const WavpackPlugin &scheduled_module = variant_plugins[1 + (data[1] ^ data[2]) % (VARIANT_COUNT - 1)];
    TalvernMemoryStream stream(input.stream.data(), input.stream.size(), input.max_chunk);
    TalvernAudioCodec *codec = scheduled_module.CreateCodec();
    if (codec->SetInputStream(&stream)) {
        codec->GetSampleRate();
        codec->GetDurationInMilliseconds();
        codec->GetSamplePolarity();
        const Delivery scheduled = read_all(scheduled_module, codec, input);
        const Delivery small = read_binding(variant_plugins[0], input, SMALL_READ);
        const Delivery large = read_binding(plugin, input, LARGE_READ);
        require_same(small, large);
        require_same(small, scheduled);
    } else {
        require(answers_unbound(codec), "an unbound codec answers 0");
        unsigned char untouched = 0;
        require(codec->ReadBytes(1, &untouched) == 0, "an unbound codec delivers nothing");
    }

    if (data[0] & 0x40) {
        TalvernMemoryStream again(input.stream.data(), input.stream.size(), input.max_chunk);
        TalvernAudioCodec *later = scheduled_module.CreateCodec();
        if (later->SetInputStream(&again)) {
            unsigned char untouched = 0;
            require(codec->ReadBytes(1, &untouched) == 0, "a superseded codec delivers nothing");
            read_all(scheduled_module, later, input);
        }
        scheduled_module.DestroyCodec(later);
    }
    scheduled_module.DestroyCodec(codec);
    return 0;
}
