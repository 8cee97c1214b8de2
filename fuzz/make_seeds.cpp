// Writes the seed inputs of the fuzz targets: streams of every kind the decoder reads, built by
// the test stream writer, streams grown past what a search passes over, and the real files of a
// corpus folder when one is given. Each seed is the control bytes of a fuzz input followed by a
// stream.
//
//   talvern-fuzz-seeds OUT_DIR [CORPUS_DIR]
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "stream_bytes.h"
#include "streams.h"
#include "wavpack_writer.h"
#include "writer_streams.h"

namespace {

using wvw::Bytes;
using Control = std::array<uint8_t, CONTROL_BYTES>;

// Requests of many sizes, the input served whole and not grown.
constexpr Control PLAIN_CONTROL = {0x00, 0x10, 0x40, 0x04, 0xFF, 0x01, 0x22, 0x80};
// The same requests, the input served in pieces of 1024 bytes.
constexpr Control PIECEWISE_CONTROL = {0x9F, 0x10, 0x40, 0x04, 0xFF, 0x01, 0x22, 0x80};

struct Seed {
    std::string name;
    Bytes stream;
    Control control = PLAIN_CONTROL;
};

void append(Bytes &out, const Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// A run of n zero values as the residual decoder reads it: the count code of n.
Bytes zero_run_bitstream(uint32_t n)
{
    wvw::BitWriter bits;
    bits.count_code(n);
    return bits.bytes();
}

// Bits of no particular meaning, the same on every run.
Bytes noise_bitstream(size_t bytes, uint32_t seed)
{
    Bytes out(bytes);
    for (uint8_t &b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

uint32_t stereo_flags(uint32_t more)
{
    return wvw::format_flags(2, false, 0, 15, 44100) | more;
}
uint32_t mono_flags(uint32_t more)
{
    return wvw::format_flags(2, true, 0, 15, 44100) | more;
}

// A block whose body is the given sub-blocks.
Bytes block(uint32_t flags, uint32_t index, uint32_t frames, uint32_t total, const std::vector<Bytes> &subs)
{
    Bytes body;
    for (const Bytes &sub : subs)
        append(body, sub);
    return wvw::block_bytes(wvw::make_header(flags, index, frames, total), body);
}

std::vector<Seed> whole_streams()
{
    std::vector<std::string> refused;
    std::vector<Seed> seeds;
    for (writer_streams::NamedStream &stream : writer_streams::written_streams(&refused))
        seeds.push_back({"writer-" + stream.name, std::move(stream.written.bytes)});
    for (const std::string &why : refused)
        std::fprintf(stderr, "not written: %s\n", why.c_str());
    return seeds;
}

// Streams built from the writer's pieces: every parameter sub-block the decoder reads, with
// plausible values, over bitstreams of silence or of noise.
std::vector<Seed> piece_streams()
{
    const uint32_t ends = INITIAL_BLOCK | FINAL_BLOCK;
    std::vector<wvw::PassPlan> passes(5);
    const int terms[5] = {18, 17, -1, 2, 8};
    for (int i = 0; i < 5; ++i) {
        passes[i].term = terms[i];
        passes[i].delta = 2;
        passes[i].weight_a = 300 - 100 * i;
        passes[i].weight_b = -200 + 50 * i;
        passes[i].history_a = {100, -50, 25, 0, 7, 8, 9, 10};
        passes[i].history_b = {-100, 50, -25, 0, 1, 2, 3, 4};
    }
    const std::array<uint16_t, 3> medians = {2000, 1500, 1000};
    const Bytes terms_sub = wvw::sub_block(ID_DECORR_TERMS, wvw::decorr_terms_payload(passes));
    const Bytes stereo_params = [&] {
        Bytes out = terms_sub;
        append(out, wvw::sub_block(ID_DECORR_WEIGHTS, wvw::decorr_weights_payload(passes, false)));
        append(out, wvw::sub_block(ID_DECORR_SAMPLES, wvw::decorr_samples_payload(passes, false)));
        append(out, wvw::sub_block(ID_ENTROPY_VARS, wvw::entropy_vars_payload(medians, &medians)));
        return out;
    }();
    const Bytes mono_params = [&] {
        Bytes out = terms_sub;
        append(out, wvw::sub_block(ID_DECORR_WEIGHTS, wvw::decorr_weights_payload(passes, true)));
        append(out, wvw::sub_block(ID_DECORR_SAMPLES, wvw::decorr_samples_payload(passes, true)));
        append(out, wvw::sub_block(ID_ENTROPY_VARS, wvw::entropy_vars_payload(medians, nullptr)));
        return out;
    }();
    wvw::HybridProfile profile;
    profile.slow_level_log = {2800, 3000};
    profile.bitrate = {768, 1024};
    profile.delta_log = {100, -100};
    profile.write_deltas = true;
    const Bytes zero_medians = wvw::sub_block(ID_ENTROPY_VARS, Bytes(12, 0));
    const Bytes noise = wvw::sub_block(ID_WV_BITSTREAM, noise_bitstream(600, 1));
    const Bytes long_noise = wvw::sub_block(ID_WV_BITSTREAM, noise_bitstream(3000, 2));

    std::vector<Seed> seeds;
    Bytes silence;
    for (uint32_t i = 0; i < 4; ++i)
        append(silence, block(stereo_flags(ends), i * 100, 100, 400,
                              {zero_medians, wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(200))}));
    seeds.push_back({"pieces-silence-4-blocks", silence});

    seeds.push_back({"pieces-stereo-noise",
                     block(stereo_flags(ends | JOINT_STEREO), 0, 500, 500, {stereo_params, noise})});
    seeds.push_back(
        {"pieces-mono-noise-streamed", block(mono_flags(ends), 0, 4000, 4000, {mono_params, long_noise})});
    seeds.push_back(
        {"pieces-stereo-hybrid",
         block(stereo_flags(ends | HYBRID_FLAG | HYBRID_BITRATE | HYBRID_BALANCE), 0, 500, 500,
               {stereo_params,
                wvw::sub_block(ID_HYBRID_PROFILE, wvw::hybrid_profile_payload(profile, false, true)),
                noise})});
    seeds.push_back(
        {"pieces-mono-hybrid",
         block(mono_flags(ends | HYBRID_FLAG), 0, 500, 500,
               {mono_params,
                wvw::sub_block(ID_HYBRID_PROFILE, wvw::hybrid_profile_payload(profile, true, false)),
                noise})});
    seeds.push_back(
        {"pieces-int32",
         block(wvw::format_flags(4, false, 0, 31, 48000) | ends | INT32_DATA, 0, 300, 300,
               {stereo_params, wvw::sub_block(ID_INT32_INFO, wvw::int32_info_payload(0, 2, 1, 0)), noise})});
    seeds.push_back(
        {"pieces-float",
         block(wvw::format_flags(4, true, 0, 24, 96000) | ends | FLOAT_DATA, 0, 300, 300,
               {mono_params,
                wvw::sub_block(ID_FLOAT_INFO, wvw::float_info_payload(FLOAT_SHIFT_ONES, 1, 140, 127)),
                noise})});

    Bytes group;
    append(group, block(stereo_flags(INITIAL_BLOCK), 0, 200, 400,
                        {wvw::sub_block(ID_CHANNEL_INFO, wvw::channel_info_payload(4, 0x33, 1)),
                         wvw::sub_block(ID_CONFIG_BLOCK, wvw::config_payload(0x1000800)), zero_medians,
                         wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(400))}));
    append(group, block(stereo_flags(FINAL_BLOCK), 0, 200, 400, {stereo_params, noise}));
    append(group, block(stereo_flags(ends), 250, 150, 400,
                        {zero_medians, wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(300))}));
    append(group, block(stereo_flags(0), 0, 0, 400, {wvw::sub_block(0x21, Bytes(10, 0x5A))}));
    seeds.push_back({"pieces-group-gap-and-empty-block", group});

    // Channel counts at odds with the blocks: none at all, more than a block holds, and a mono
    // block in a stereo stream.
    const Bytes mono_silence = wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(100));
    for (uint8_t channels : {0, 5}) {
        Bytes odd = block(mono_flags(ends), 0, 100, 300,
                          {wvw::sub_block(ID_CHANNEL_INFO, wvw::channel_info_payload(channels, 0, 0)),
                           zero_medians, mono_silence});
        append(odd, block(stereo_flags(ends), 100, 100, 300,
                          {zero_medians, wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(200))}));
        seeds.push_back({"pieces-" + std::to_string(channels) + "-channels-announced", odd});
    }
    Bytes mixed = block(stereo_flags(ends), 0, 100, 300,
                        {zero_medians, wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(200))});
    append(mixed, block(mono_flags(ends), 100, 100, 300, {zero_medians, mono_silence}));
    append(mixed, block(stereo_flags(ends), 200, 100, 300,
                        {zero_medians, wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(200))}));
    seeds.push_back({"pieces-mono-block-in-stereo-stream", mixed});
    return seeds;
}

// The plain requests, with the region of `length` bytes at `start` repeated to at least
// 1 MiB: exactly that for a region of one byte.
Control growing(size_t start, size_t length)
{
    Control control = PLAIN_CONTROL;
    control[GROWTH_BYTE] = 255;
    stream_bytes::put_le16(&control[GROWTH_BYTE + 1], static_cast<uint16_t>(start));
    stream_bytes::put_le16(&control[GROWTH_BYTE + 3], static_cast<uint16_t>(length - 1));
    return control;
}

// Streams that grow past 64 KiB: junk of exactly 1 MiB (which a header search passes over)
// and of one byte more (where it gives up), between blocks and in front of the first one, and
// a block repeated in place.
std::vector<Seed> grown_streams()
{
    const uint32_t ends = INITIAL_BLOCK | FINAL_BLOCK;
    const Bytes zero_medians = wvw::sub_block(ID_ENTROPY_VARS, Bytes(12, 0));
    const Bytes silence = wvw::sub_block(ID_WV_BITSTREAM, zero_run_bitstream(200));
    const Bytes first = block(stereo_flags(ends), 0, 100, 200, {zero_medians, silence});
    const Bytes second = block(stereo_flags(ends), 100, 100, 200, {zero_medians, silence});

    std::vector<Seed> seeds;
    // The first junk byte is the region grown to 1 MiB; a second one makes it 1 MiB + 1.
    for (const std::string junk : {"x", "xx", "w", "wx"}) {
        const std::string name =
            "grown-" + junk.substr(0, 1) + "-junk-" + (junk.size() > 1 ? "over-" : "") + "1-MiB";
        Bytes between = first;
        between.insert(between.end(), junk.begin(), junk.end());
        append(between, second);
        seeds.push_back({name + "-between-blocks", between, growing(first.size(), 1)});
        Bytes before(junk.begin(), junk.end());
        append(before, first);
        seeds.push_back({name + "-before-the-first-block", before, growing(0, 1)});
    }
    Bytes repeated = first;
    append(repeated, second);
    seeds.push_back({"grown-repeated-block", repeated, growing(first.size(), second.size())});
    return seeds;
}

std::vector<Seed> corpus_files(const std::string &dir)
{
    std::vector<Seed> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".wv")
            continue;
        Seed seed{"corpus-" + entry.path().filename().string(), {}};
        if (read_whole_file(entry.path().c_str(), seed.stream))
            seeds.push_back(seed);
    }
    return seeds;
}

bool write_seed(const std::filesystem::path &dir, const Seed &seed)
{
    std::FILE *file = std::fopen((dir / seed.name).c_str(), "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(seed.control.data(), 1, CONTROL_BYTES, file) == CONTROL_BYTES &&
              std::fwrite(seed.stream.data(), 1, seed.stream.size(), file) == seed.stream.size();
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT_DIR [CORPUS_DIR]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    std::vector<Seed> seeds = whole_streams();
    for (std::vector<Seed> more : {piece_streams(), grown_streams()})
        seeds.insert(seeds.end(), more.begin(), more.end());
    if (argc == 3 && std::filesystem::is_directory(argv[2])) {
        for (const Seed &real : corpus_files(argv[2])) {
            seeds.push_back(real);
            seeds.push_back({real.name + "-piecewise", real.stream, PIECEWISE_CONTROL});
        }
    }

    for (const Seed &seed : seeds) {
        if (!write_seed(out, seed)) {
            std::fprintf(stderr, "cannot write %s\n", (out / seed.name).c_str());
            return 1;
        }
    }
    std::printf("%zu seeds in %s\n", seeds.size(), out.c_str());
    return 0;
}
