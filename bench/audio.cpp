/*
 * Decodes WavPack streams held in memory, either as PCM bytes read from a codec or as samples
 * unpacked by the decoder, and builds the PCM that benchmark streams are made from. For that,
 * music_source filters the rows of read_manifest, decodes each file through decode_with_codec and
 * loops the joined samples to the wanted length. The plug-in must be loaded before any decoding.
 * Failures come back in the result: opened stays false, or samples stays empty with the reason in
 * origin.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "streams.h"

DecodedAudio decode_with_codec(WavpackPlugin &plugin, const std::vector<uint8_t> &stream,
                               unsigned long read_size)
{
    DecodedAudio out;
    TalvernMemoryStream input(stream.data(), stream.size());
    // Declared after input, so the codec is destroyed first and does not outlive the stream it is
    // bound to, on the early return too.
    std::unique_ptr<TalvernAudioCodec, void (*)(TalvernAudioCodec *)> codec(plugin.CreateCodec(),
                                                                            plugin.DestroyCodec);
    if (!codec || !codec->SetInputStream(&input))
        return out;
    out.opened = true;
    out.channels = codec->GetNumChannels();
    out.bytes_per_sample = (codec->GetBitsPerSample() + 7) / 8;
    out.sample_rate = static_cast<uint32_t>(codec->GetSampleRate());
    TalvernStream *face = codec.get();
    for (;;) {
        size_t used = out.pcm.size();
        // Grows the buffer by a full request, then cuts it to what arrived. A short read marks the
        // end: 8192 bytes in reads of 4096 take a third read that returns 0. read_size must be
        // above 0, or no read would count as short.
        out.pcm.resize(used + read_size);
        unsigned long got = face->ReadBytes(read_size, out.pcm.data() + used);
        out.pcm.resize(used + got);
        if (got < read_size)
            break;
    }
    return out;
}

UnpackedAudio decode_with_unpack(WavpackPlugin &plugin, const std::vector<uint8_t> &stream,
                                 uint32_t frames_per_call)
{
    UnpackedAudio out;
    TalvernMemoryStream input(stream.data(), stream.size());
    char error[80] = {};
    WavpackContext *context = plugin.OpenFileInput(&input, error);
    if (!context)
        return out;
    out.opened = true;
    // The number of values per unpacked frame, which sizes both the chunk and the copy below. A
    // reduced count of 0 falls back to the full channel count.
    out.frame_width = plugin.GetReducedChannels(context);
    if (out.frame_width == 0)
        out.frame_width = plugin.GetNumChannels(context);
    std::vector<int32_t> chunk(size_t{frames_per_call} * static_cast<size_t>(out.frame_width));
    // Only a count of 0 ends the loop; a short count is appended and followed by another call.
    for (;;) {
        uint32_t frames = plugin.UnpackSamples(context, chunk.data(), frames_per_call);
        out.samples.insert(out.samples.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(frames) * out.frame_width);
        if (frames == 0)
            break;
    }
    out.crc_errors = plugin.GetNumErrors(context);
    return out;
}

std::vector<ManifestRow> read_manifest(const std::string &corpus_dir)
{
    std::vector<ManifestRow> rows;
    std::ifstream manifest(corpus_dir + "/MANIFEST.tsv");
    std::string line;
    // The first line is skipped as a heading. Without a manifest both getline calls fail and no
    // rows are returned.
    std::getline(manifest, line);
    while (std::getline(manifest, line)) {
        std::vector<std::string> cells;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');)
            cells.push_back(cell);
        // Cell 9 is the highest one read, hence at least ten cells. Other rows are dropped before
        // their numbers are parsed, since std::stoul and its kin throw on text that is not a
        // number.
        if (cells.size() < 10 || cells[1] != "open")
            continue;
        ManifestRow row;
        row.file = cells[0];
        row.sample_rate = static_cast<uint32_t>(std::stoul(cells[2]));
        row.channels = std::stoi(cells[3]);
        row.bits = std::stoi(cells[4]);
        row.frames = std::stoull(cells[8]);
        row.crc_errors = std::stoi(cells[9]);
        rows.push_back(row);
    }
    return rows;
}

namespace {

// Chords of harmonic tones with plucked envelopes, panned apart, over a faint noise floor:
// close enough to music for the predictors and the entropy coder to work as they do on music.
std::vector<int32_t> synthetic_music(uint32_t sample_rate, size_t frames)
{
    static constexpr int scale[] = {0, 2, 4, 7, 9, 12, 14, 16, 19, 21};
    static constexpr int voices = 4;
    std::vector<int32_t> samples(frames * 2);
    double phase[voices] = {};
    uint32_t noise = 12345;
    for (size_t f = 0; f < frames; ++f) {
        double left = 0, right = 0;
        for (int v = 0; v < voices; ++v) {
            // Voice v strikes a new note every (v + 2) tenths of a second.
            size_t note_frames = sample_rate * static_cast<size_t>(v + 2) / 10;
            size_t note = f / note_frames;
            double age = static_cast<double>(f % note_frames) / sample_rate;
            // A step of 7 shares no factor with 10, so a voice passes through all ten degrees
            // before it repeats: voice 0 takes indices 0, 7, 4, 1 and so on.
            int degree = scale[(note * 7 + static_cast<size_t>(v) * 3) % 10];
            double frequency = 110.0 * (v + 1) * std::exp2(degree / 12.0);
            // A running phase avoids a jump when the frequency changes, and wrapping it at 2 pi
            // leaves the harmonics intact because h is a whole number.
            phase[v] = std::fmod(phase[v] + 2 * M_PI * frequency / sample_rate, 2 * M_PI);
            double tone = 0;
            for (int h = 1; h <= 6; ++h)
                tone += std::sin(phase[v] * h) / (h * h);
            double envelope = std::min(1.0, age * 200) * std::exp(-3.0 * age);
            double pan = (v + 0.5) / voices;
            left += tone * envelope * (1 - pan);
            right += tone * envelope * pan;
        }
        noise = noise * 1664525u + 1013904223u;
        double floor = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 40;
        // The sum fits 16 bits without clipping: a tone stays below 1.5, the pan weights of one
        // side add up to 2, and 1.5 * 2 * 9000 + 20 = 27020.
        samples[2 * f] = static_cast<int32_t>(std::lround(left * 9000 + floor));
        samples[2 * f + 1] = static_cast<int32_t>(std::lround(right * 9000 - floor));
    }
    return samples;
}

// Files quieter than this (about -50 dBFS) are silence with dither, not music.
constexpr double silence_rms = 100;

int32_t little_endian_16(const uint8_t *bytes)
{
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
}

} // namespace

SourceAudio music_source(WavpackPlugin &plugin, const std::string &corpus_dir, double seconds)
{
    SourceAudio source;
    const size_t frames = static_cast<size_t>(seconds * source.sample_rate);
    if (corpus_dir.empty() || !std::ifstream(corpus_dir + "/MANIFEST.tsv")) {
        source.samples = synthetic_music(source.sample_rate, frames);
        source.origin = "synthetic tones (no corpus)";
        return source;
    }
    std::vector<int32_t> music;
    for (const ManifestRow &row : read_manifest(corpus_dir)) {
        if (row.channels != 2 || row.bits != 16 || row.crc_errors != 0 ||
            row.sample_rate != source.sample_rate)
            continue;
        std::vector<uint8_t> bytes;
        if (!read_whole_file((corpus_dir + "/" + row.file).c_str(), bytes)) {
            source.origin = "cannot read " + row.file;
            return source;
        }
        DecodedAudio decoded = decode_with_codec(plugin, bytes, 4096);
        // Two channels of two bytes make four bytes a frame, so 1000 frames must give 4000 bytes.
        if (decoded.pcm.size() != row.frames * 4) {
            source.origin = row.file + " does not decode to the frames of its manifest row";
            return source;
        }
        std::vector<int32_t> samples(decoded.pcm.size() / 2);
        double energy = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = little_endian_16(&decoded.pcm[2 * i]);
            energy += static_cast<double>(samples[i]) * samples[i];
        }
        // Compares energies instead of taking a root: 1000 samples need at least 100 * 100 * 1000.
        // The empty test is separate because 0 < 0 would let an empty file through.
        if (samples.empty() || energy < silence_rms * silence_rms * static_cast<double>(samples.size()))
            continue;
        music.insert(music.end(), samples.begin(), samples.end());
        source.origin += (source.origin.empty() ? "corpus: " : ", ") + row.file;
    }
    if (music.empty()) {
        source.origin = "no usable stereo music in the corpus";
        return source;
    }
    source.samples.resize(frames * 2);
    // Each file adds whole stereo frames, so music.size() is even and the wrap keeps left and
    // right in place.
    for (size_t i = 0; i < source.samples.size(); ++i)
        source.samples[i] = music[i % music.size()];
    return source;
}

std::vector<uint8_t> pcm_bytes(const std::vector<int32_t> &samples, int bytes_per_sample)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(samples.size() * static_cast<size_t>(bytes_per_sample));
    for (int32_t sample : samples) {
        uint32_t v = static_cast<uint32_t>(sample);
        // 8-bit PCM is unsigned around 128: -128 is stored as 0 and 127 as 255.
        if (bytes_per_sample == 1)
            v += 128;
        for (int b = 0; b < bytes_per_sample; ++b)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    return bytes;
}
