/*
 * Defines the synthetic streams the benchmarks decode, builds them with the WavPack writer and
 * verifies any stream by decoding it both ways through the plug-in. kind_audio shapes the 16-bit
 * stereo source for a kind, and make_bench_stream encodes it and keeps the PCM the decoder must
 * deliver. Corpus files join as ready-made streams without that PCM. A non-empty error string
 * means the stream must not be used, so callers look at it before they call check_bench_stream.
 */
#include "stream_kinds.h"

#include <bit>

#include "streams.h"
#include "wavpack_writer.h"

namespace {

// Terms as stored, the pass applied last first. The 5 passes are those of the real encoders'
// files in the corpus (their default mode); the 16 use every term.
const std::vector<int> few_terms = {17, 18};
// As stored: term 3 at the end is applied first, term 18 at the front last.
const std::vector<int> common_terms = {18, 18, 2, 17, 3};
const std::vector<int> many_terms = {18, 18, 17, 3, 2, 8, 7, 6, 5, 4, 1, 18, 17, -1, -2, -3};

constexpr int pass_delta = 2;
// Half a second at 44.1 kHz, as the corpus files' encoders chose for stereo.
constexpr uint32_t block_frames = 22050;
// Hybrid: the magnitudes are kept about 3 bits above the signal level.
constexpr uint16_t hybrid_bitrate = 3 * 256;

// 24-bit audio: the music shifted up, its low byte filled with a deterministic triangular dither.
std::vector<int32_t> widen_to_24_bits(const std::vector<int32_t> &samples)
{
    std::vector<int32_t> out(samples.size());
    uint32_t noise = 987654321;
    for (size_t i = 0; i < samples.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        // Two 7-bit numbers from separate bits of noise add up to 0 to 254, with middle sums the
        // most frequent, so the dither runs from -128 to 126.
        int32_t dither = static_cast<int32_t>(noise >> 25) + static_cast<int32_t>((noise >> 17) & 0x7F) - 128;
        int64_t v = int64_t{samples[i]} * 256 + dither;
        // The lowest sample needs the clamp: -32768 * 256 - 128 is -8388736, below the 24-bit
        // minimum. The highest reaches only 32767 * 256 + 126 = 8388478.
        out[i] = static_cast<int32_t>(v < -8388608 ? -8388608 : v > 8388607 ? 8388607 : v);
    }
    return out;
}

std::vector<int32_t> mix_to_mono(const std::vector<int32_t> &samples)
{
    std::vector<int32_t> out(samples.size() / 2);
    // The shift rounds down, also for negative sums: 3 and 4 give 3, -3 and 0 give -2. The sum of
    // two 16-bit values cannot overflow here.
    for (size_t f = 0; f < out.size(); ++f)
        out[f] = (samples[2 * f] + samples[2 * f + 1]) >> 1;
    return out;
}

// Floating-point audio: full scale is 1.0, as audio editors store it.
std::vector<int32_t> to_float_bits(const std::vector<int32_t> &samples)
{
    // Each int32_t carries the bits of a float: 16384 becomes 0.5, stored as 0x3F000000. No
    // precision is lost, since 16-bit values fit a float's significand and the divisor is a power
    // of two.
    std::vector<int32_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = std::bit_cast<int32_t>(static_cast<float>(samples[i]) / 32768.0f);
    return out;
}

std::vector<int32_t> kind_audio(const StreamKind &kind, const SourceAudio &source)
{
    // Tested first, so a mono kind gets the 16-bit mix whatever its other fields say. Hybrid kinds
    // fall through to the unchanged source.
    if (kind.channels == 1)
        return mix_to_mono(source.samples);
    if (kind.is_float)
        return to_float_bits(source.samples);
    if (kind.bytes_per_sample == 3)
        return widen_to_24_bits(source.samples);
    return source.samples;
}

} // namespace

const std::vector<StreamKind> &stream_kinds()
{
    // Built on the first call and kept until the program ends, so the pointers from
    // find_stream_kind stay valid.
    static const std::vector<StreamKind> kinds = {
        {"stereo16_2terms", "16-bit stereo, joint stereo, 2 passes", 2, 2, false, false, few_terms},
        {"stereo16_5terms", "16-bit stereo, joint stereo, 5 passes", 2, 2, false, false, common_terms},
        {"stereo16_16terms", "16-bit stereo, joint stereo, 16 passes", 2, 2, false, false, many_terms},
        {"stereo24_5terms", "24-bit stereo, joint stereo, 5 passes", 2, 3, false, false, common_terms},
        {"mono16_5terms", "16-bit mono, 5 passes", 1, 2, false, false, common_terms},
        {"mono16_16terms", "16-bit mono, 16 passes", 1, 2, false, false, many_terms},
        {"hybrid16_5terms", "16-bit stereo hybrid (lossy), joint stereo, 5 passes", 2, 2, false, true,
         common_terms},
        {"float32_5terms", "32-bit float stereo, joint stereo, 5 passes", 2, 4, true, false, common_terms},
    };
    return kinds;
}

const StreamKind *find_stream_kind(const std::string &name)
{
    for (const StreamKind &kind : stream_kinds())
        if (name == kind.name)
            return &kind;
    return nullptr;
}

BenchStream make_bench_stream(const StreamKind &kind, const SourceAudio &source)
{
    wvw::StreamPlan plan;
    plan.sample_rate = source.sample_rate;
    plan.channel_groups = {kind.channels};
    plan.bytes_per_sample = kind.bytes_per_sample;
    // Joint stereo codes a pair of channels together, so it is set for two channels only.
    plan.joint_stereo = kind.channels == 2;
    // The terms are passed on in their stored order, which is the reverse of the order they are
    // applied in.
    for (int term : kind.terms) {
        wvw::PassPlan pass;
        pass.term = term;
        pass.delta = pass_delta;
        plan.passes.push_back(pass);
    }
    plan.block_frames = {block_frames};
    plan.float_data.enabled = kind.is_float;
    if (kind.hybrid) {
        plan.hybrid.enabled = true;
        plan.hybrid.bitrate = hybrid_bitrate;
        plan.hybrid.bitrate_flag = true;
        plan.hybrid.balance = true;
    }

    wvw::WrittenStream written = wvw::write_stream(kind_audio(kind, source), plan);
    BenchStream stream;
    stream.error = written.error;
    // Hybrid streams are lossy and exempt from this test; any other kind must come back bit for
    // bit.
    if (stream.error.empty() && !kind.hybrid && !written.exact)
        stream.error = "the writer does not reconstruct the lossless audio exactly";
    stream.bytes = std::move(written.bytes);
    // Taken from the writer's decoded values, not from the source, so a hybrid stream is compared
    // with its own lossy result.
    stream.expected_pcm = wvw::host_pcm(written.decoded, kind.bytes_per_sample);
    stream.sample_rate = source.sample_rate;
    stream.channels = written.delivered_channels;
    stream.bytes_per_sample = kind.bytes_per_sample;
    stream.frames = written.frames;
    return stream;
}

// Returns an empty string for a good stream, otherwise the first fault found. Binding and format
// come first, because the later comparisons rely on them.
std::string check_bench_stream(WavpackPlugin &plugin, const BenchStream &stream)
{
    DecodedAudio read = decode_with_codec(plugin, stream.bytes, 4096);
    if (!read.opened)
        return "the codec does not bind the stream";
    if (read.channels != stream.channels || read.bytes_per_sample != stream.bytes_per_sample ||
        read.sample_rate != stream.sample_rate)
        return "the codec reports another format";
    // Corpus streams carry no expected PCM, so only their length is checked: 44100 frames of
    // 16-bit stereo must give 176400 bytes. Written streams must match byte for byte.
    if (stream.expected_pcm.empty()
            ? read.pcm.size() != stream.frames * static_cast<uint64_t>(stream.channels) *
                                     static_cast<uint64_t>(stream.bytes_per_sample)
            : read.pcm != stream.expected_pcm)
        return "the codec does not deliver the audio that was written";
    UnpackedAudio unpacked = decode_with_unpack(plugin, stream.bytes, 4096);
    if (!unpacked.opened || unpacked.samples.size() != stream.frames * static_cast<uint64_t>(stream.channels))
        return "WavpackUnpackSamples does not deliver every frame";
    // Looked at last, since a stream can deliver every frame and still contain blocks whose
    // checksums do not match.
    if (unpacked.crc_errors != 0)
        return "the decoder counts checksum errors";
    return {};
}

std::vector<std::pair<std::string, BenchStream>> corpus_streams(const std::string &corpus_dir)
{
    std::vector<std::pair<std::string, BenchStream>> streams;
    for (const ManifestRow &row : read_manifest(corpus_dir)) {
        // Keeps error-free files of at least one second: at 44100 Hz a file needs 44100 frames.
        if (row.crc_errors != 0 || row.frames < row.sample_rate)
            continue;
        BenchStream stream;
        // An unreadable file still enters the list with its error set, so the caller reports it
        // instead of silently measuring fewer files.
        if (!read_whole_file((corpus_dir + "/" + row.file).c_str(), stream.bytes))
            stream.error = "cannot read " + row.file;
        stream.sample_rate = row.sample_rate;
        stream.channels = row.channels;
        stream.bytes_per_sample = (row.bits + 7) / 8;
        stream.frames = row.frames;
        // Cuts the extension, "a.wv" becoming "a"; a name without a dot stays whole because rfind
        // then returns npos.
        streams.emplace_back(row.file.substr(0, row.file.rfind('.')), std::move(stream));
    }
    return streams;
}
