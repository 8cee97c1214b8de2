// Damaged and hostile streams through the plug-in as a host reads them: writer streams of every
// kind and the first blocks of real files, each damaged in many deterministic ways (bit flips,
// ranges zeroed or set to 0xFF, truncation, bytes inserted and removed, header fields and
// sub-block sizes changed, streams spliced). Every damaged stream binds, or is refused with its
// one error line, and is read to its end within a bound of work: the input reads grow with the
// input, never without end, and the frames delivered never exceed what its headers announce.
// Damage confined to one block's audio data costs no frames: the stream delivers its whole
// length, the frames of the other blocks do not change, and the block is counted if its own
// frames changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "stream_bounds.h"
#include "streams.h"
#include "test_support.h"
#include "wavpack_exports.h"
#include "plans.h"
#include "writer_streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The read sizes of hosts: a damaged stream delivers the same at each. 512 bytes is less than
// one chunk of every stream but 8-bit mono, 64 KiB is talvern-decode's read.
constexpr unsigned long HOST_READS[] = {512, 4096, 65536};
// How far past its undamaged length a damaged stream that announces more frames is read.
constexpr uint64_t EXTRA_FRAMES = 1 << 18;
// Blocks of a real file taken as its test stream: enough for damage between blocks.
constexpr size_t CORPUS_BLOCKS = 3;

void put_le32(Bytes &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where a block lies in an intact stream: its header and its bitstream payload, if any.
struct Block {
    size_t offset = 0;
    size_t size = 0;
    uint32_t index = 0;
    uint32_t samples = 0;
    uint32_t flags = 0;
    size_t bitstream = 0;
    size_t bitstream_size = 0;
    std::vector<size_t> stored_values{}; // the rate and MD5 sub-blocks

    bool delivered() const { return samples && (flags & INITIAL_BLOCK); }
};

// The blocks of an intact stream, from its first header on along the ckSize chain.
std::vector<Block> blocks_of(const Bytes &bytes)
{
    std::vector<Block> blocks;
    const uint8_t magic[] = {'w', 'v', 'p', 'k'};
    size_t at = std::search(bytes.begin(), bytes.end(), magic, magic + 4) - bytes.begin();
    while (stream_bounds::is_header_at(bytes.data(), bytes.size(), at)) {
        Block block{at, size_t{stream_bounds::le32(bytes.data() + at + 4)} + 8,
                    stream_bounds::le32(bytes.data() + at + 16), stream_bounds::le32(bytes.data() + at + 20),
                    stream_bounds::le32(bytes.data() + at + 24)};
        const size_t end = std::min(bytes.size(), at + block.size);
        for (size_t sub = at + 32; sub + 2 <= end;) {
            const uint8_t id = bytes[sub];
            size_t length = size_t{bytes[sub + 1]} * 2, header = 2;
            if ((id & ID_LARGE) && sub + 4 <= end) {
                length += size_t{bytes[sub + 2]} << 9 | size_t{bytes[sub + 3]} << 17;
                header = 4;
            }
            if ((id & 0x3F) == ID_SAMPLE_RATE || (id & 0x3F) == ID_MD5_CHECKSUM)
                block.stored_values.push_back(sub);
            if ((id & 0x3F) == ID_WV_BITSTREAM) {
                block.bitstream = sub + header;
                block.bitstream_size = std::min(length, end - block.bitstream);
            }
            sub += header + length;
        }
        blocks.push_back(block);
        at += block.size;
    }
    return blocks;
}

struct Reading {
    bool bound = false;
    bool ended = false; // by a short read, not by the frame limit
    std::string error_output;
    Bytes pcm;
    size_t frame_bytes = 0;
    int crc_errors = 0;
    unsigned long input_reads = 0;

    uint64_t frames() const { return frame_bytes ? pcm.size() / frame_bytes : 0; }
};

// Binds a codec to the bytes and reads in pieces of host_read until a short read, or until
// frame_limit frames have been delivered.
Reading read_through_codec(const Bytes &bytes, uint64_t frame_limit, unsigned long host_read = 4096)
{
    WavpackPlugin &plugin = loaded_plugin();
    WavpackContext *context = plugin.context;
    Reading out;
    TalvernMemoryStream input(bytes);
    TalvernAudioCodec *codec = plugin.CreateCodec();
    testing::internal::CaptureStderr();
    out.bound = codec->SetInputStream(&input);
    out.error_output = testing::internal::GetCapturedStderr();
    if (out.bound) {
        const int channels = codec->GetNumChannels();
        out.frame_bytes =
            channels > 0 ? static_cast<size_t>(channels * plugin.GetBytesPerSample(context)) : 0;
        TalvernStream *face = codec;
        Bytes piece(host_read);
        while (out.frames() < frame_limit) {
            const unsigned long got = face->ReadBytes(host_read, piece.data());
            out.pcm.insert(out.pcm.end(), piece.begin(), piece.begin() + static_cast<long>(got));
            if (got < host_read) {
                out.ended = true;
                break;
            }
        }
        out.crc_errors = plugin.GetNumErrors(context);
        unsigned char md5[MD5_SIZE];
        plugin.GetMD5Sum(context, md5);
    }
    out.input_reads = input.read_calls();
    plugin.DestroyCodec(codec);
    return out;
}

bool is_refusal_line(const std::string &text)
{
    for (const char *message : {MSG_NOT_COMPATIBLE, MSG_INVALID_METADATA, MSG_INVALID_FILE})
        if (text == std::string("TalvernAudioCodecWAVPACK: ") + message + "\n")
            return true;
    return false;
}

// The same bytes and counts whatever the host's read size; a reading cut by the frame limit
// rather than by a short read is compared as far as both go.
void expect_same_reading(const Reading &reading, const Reading &other, unsigned long host_read)
{
    SCOPED_TRACE("read in pieces of " + std::to_string(host_read) + " bytes");
    ASSERT_EQ(other.bound, reading.bound);
    EXPECT_EQ(other.error_output, reading.error_output);
    if (other.ended && reading.ended) {
        EXPECT_EQ(other.pcm.size(), reading.pcm.size()) << "the length depends on the read size";
        EXPECT_EQ(other.crc_errors, reading.crc_errors) << "the checksum errors depend on the read size";
    }
    const size_t common = std::min(other.pcm.size(), reading.pcm.size());
    const auto differs = std::mismatch(reading.pcm.begin(), reading.pcm.begin() + static_cast<long>(common),
                                       other.pcm.begin());
    EXPECT_EQ(differs.first - reading.pcm.begin(), static_cast<long>(common))
        << "the bytes depend on the read size";
}

// Reads a damaged stream and checks that it ended cleanly within its bounds, and that each of
// the host read sizes gives the same.
Reading expect_clean_end(const Bytes &damaged, uint64_t undamaged_frames)
{
    const Reading reading = read_through_codec(damaged, undamaged_frames + EXTRA_FRAMES, HOST_READS[0]);
    for (unsigned long host_read : HOST_READS)
        if (host_read != HOST_READS[0])
            expect_same_reading(
                reading, read_through_codec(damaged, undamaged_frames + EXTRA_FRAMES, host_read), host_read);
    if (!reading.bound) {
        EXPECT_TRUE(is_refusal_line(reading.error_output))
            << "refused with \"" << reading.error_output << '"';
        return reading;
    }
    EXPECT_EQ(reading.error_output, "");
    if (reading.ended && reading.frame_bytes) {
        EXPECT_EQ(reading.pcm.size() % reading.frame_bytes, 0u) << "a part of a frame delivered";
    }
    EXPECT_LE(reading.frames(), stream_bounds::announced_frames(damaged.data(), damaged.size()))
        << "more frames than the headers announce";
    EXPECT_LE(static_cast<size_t>(reading.crc_errors), stream_bounds::headers(damaged.data(), damaged.size()))
        << "more checksum errors than headers";
    EXPECT_LE(reading.input_reads, 2 * damaged.size() + 64) << "input reads out of proportion to the input";
    return reading;
}

struct Subject {
    std::string name;
    Bytes bytes;
};

// Streams of every kind, and two that store a rate outside the header's table and the MD5 of
// their PCM, in the last audio block and in a block without audio after it.
std::vector<Subject> writer_subjects()
{
    std::vector<Subject> subjects;
    for (writer_streams::NamedStream &stream : writer_streams::written_streams())
        subjects.push_back({stream.name, std::move(stream.written.bytes)});
    for (const writer_streams::Kind &kind : writer_streams::kinds()) {
        wvw::StreamPlan plan = kind.plan;
        if (kind.name == std::string("stereo16-joint-short-blocks")) {
            plan.sample_rate = 40000;
            plan.md5 = wvw::Md5Place::last_audio_block;
        } else if (kind.name == std::string("mono-group-unknown-total-empty-blocks")) {
            plan.sample_rate = 352800;
            plan.md5 = wvw::Md5Place::final_block;
        } else {
            continue;
        }
        const wvw::WrittenStream written = wvw::write_stream(writer_streams::pcm_for(kind), plan);
        EXPECT_EQ(written.error, "") << kind.name;
        subjects.push_back({kind.name + std::string(" with a stored rate and MD5"), written.bytes});
    }
    return subjects;
}

// Every real file, cut after its first CORPUS_BLOCKS blocks (the leading data of a file that has
// some before its first block stays).
std::vector<Subject> corpus_subjects()
{
    std::vector<Subject> subjects;
    std::vector<std::filesystem::path> paths;
    for (const auto &entry : std::filesystem::directory_iterator(corpus_dir()))
        if (entry.path().extension() == ".wv")
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto &path : paths) {
        Subject subject{path.filename().string(), {}};
        if (!read_whole_file(path.c_str(), subject.bytes))
            continue;
        const std::vector<Block> blocks = blocks_of(subject.bytes);
        if (blocks.size() > CORPUS_BLOCKS)
            subject.bytes.resize(blocks[CORPUS_BLOCKS].offset);
        subjects.push_back(std::move(subject));
    }
    return subjects;
}

struct Damage {
    std::string what;
    Bytes bytes;
};

// The damages of a stream, partner being another stream to splice it with.
std::vector<Damage> damages_of(const Bytes &stream, const Bytes &partner)
{
    std::vector<Damage> out;
    const size_t n = stream.size();
    auto add = [&](std::string what, Bytes bytes) { out.push_back({std::move(what), std::move(bytes)}); };
    auto at = [&](size_t i, size_t parts) { return n * i / parts; };

    std::vector<size_t> flips;
    for (size_t i = 0; i < 40; ++i)
        flips.push_back(at(i, 40));
    const std::vector<Block> blocks = blocks_of(stream);
    if (!blocks.empty())
        for (const Block *block : {&blocks.front(), &blocks[blocks.size() / 2]})
            for (size_t i = 0; i < 32; ++i)
                flips.push_back(block->offset + i);
    for (size_t offset : flips) {
        if (offset >= n)
            continue;
        Bytes bytes = stream;
        bytes[offset] ^= static_cast<uint8_t>(1u << (offset % 8));
        add("bit " + std::to_string(offset % 8) + " of byte " + std::to_string(offset) + " flipped", bytes);
    }
    for (size_t i = 0; i < 8; ++i) {
        for (size_t length : {16, 512}) {
            for (uint8_t fill : {0x00, 0xFF}) {
                Bytes bytes = stream;
                std::fill(bytes.begin() + at(i, 8), bytes.begin() + std::min(n, at(i, 8) + length), fill);
                add(std::to_string(length) + " bytes from " + std::to_string(at(i, 8)) + " set to " +
                        std::to_string(fill),
                    bytes);
            }
        }
    }
    std::vector<size_t> lengths = {31, 32, 33, 34, n - 1};
    for (size_t i = 0; i < 16; ++i)
        lengths.push_back(at(i, 16));
    for (size_t length : lengths)
        if (length < n)
            add("cut to " + std::to_string(length) + " bytes",
                Bytes(stream.begin(), stream.begin() + length));
    for (size_t i = 0; i < 6; ++i) {
        const size_t offset = at(i, 6);
        for (const Bytes &inserted : {Bytes{0x00}, Bytes{'w', 'v', 'p', 'k'}, Bytes{0xFF, 0xFF, 0xFF}}) {
            Bytes bytes = stream;
            bytes.insert(bytes.begin() + offset, inserted.begin(), inserted.end());
            add(std::to_string(inserted.size()) + " bytes inserted at " + std::to_string(offset), bytes);
        }
        for (size_t removed : {1, 2, 33}) {
            Bytes bytes = stream;
            bytes.erase(bytes.begin() + offset, bytes.begin() + std::min(n, offset + removed));
            add(std::to_string(removed) + " bytes removed at " + std::to_string(offset), bytes);
        }
    }

    struct Field {
        const char *name;
        size_t offset;
    };
    const Field fields[] = {{"ckSize", 4}, {"total_samples", 12}, {"block_index", 16}, {"block_samples", 20}};
    for (size_t b : {size_t{0}, blocks.size() / 2, blocks.size() - 1}) {
        if (b >= blocks.size())
            continue;
        const Block &block = blocks[b];
        const uint32_t previous_index = b ? blocks[b - 1].index : 0;
        for (const Field &field : fields) {
            const uint32_t value = stream_bounds::le32(stream.data() + block.offset + field.offset);
            for (uint32_t changed : {value + 2, value - 2, value * 2, value / 2, 0u, 1u, 24u, previous_index,
                                     value + 1000, 0x7FFFFFFEu, 0xFFFFFFFFu}) {
                Bytes bytes = stream;
                put_le32(bytes, block.offset + field.offset, changed);
                add(std::string(field.name) + " of block " + std::to_string(b) + " set to " +
                        std::to_string(changed),
                    bytes);
            }
        }
        for (size_t size_byte :
             {block.offset + 33, block.bitstream ? block.bitstream - 1 : block.offset + 33}) {
            if (size_byte >= n)
                continue;
            for (int delta : {1, -1, 0x80}) {
                Bytes bytes = stream;
                bytes[size_byte] = static_cast<uint8_t>(bytes[size_byte] + delta);
                add("sub-block size byte " + std::to_string(size_byte) + " changed by " +
                        std::to_string(delta),
                    bytes);
            }
        }
    }

    for (size_t b : {size_t{0}, blocks.size() / 2, blocks.size() - 1}) {
        if (b >= blocks.size())
            continue;
        for (size_t sub : blocks[b].stored_values) {
            struct Change {
                const char *what;
                size_t at;
                uint8_t value;
            };
            const Change changes[] = {
                {"ID_ODD_SIZE toggled", sub, static_cast<uint8_t>(stream[sub] ^ ID_ODD_SIZE)},
                {"ID_LARGE set", sub, static_cast<uint8_t>(stream[sub] | ID_LARGE)},
                {"no longer optional", sub, static_cast<uint8_t>(stream[sub] & ~ID_OPTIONAL_DATA)},
                {"size + 1", sub + 1, static_cast<uint8_t>(stream[sub + 1] + 1)},
                {"size - 1", sub + 1, static_cast<uint8_t>(stream[sub + 1] - 1)},
                {"size 0", sub + 1, 0},
                {"first payload byte 0", sub + 2, 0},
                {"first payload byte 0xFF", sub + 2, 0xFF},
            };
            for (const Change &change : changes) {
                if (change.at >= n)
                    continue;
                Bytes bytes = stream;
                bytes[change.at] = change.value;
                add("sub-block " + std::to_string(stream[sub] & 0x3F) + " at " + std::to_string(sub) + ": " +
                        change.what,
                    bytes);
            }
        }
    }

    const std::vector<Block> partner_blocks = blocks_of(partner);
    Bytes spliced(stream.begin(), stream.begin() + at(1, 2));
    spliced.insert(spliced.end(), partner.begin() + partner.size() / 2, partner.end());
    add("first half spliced to the partner's second half", spliced);
    if (blocks.size() > 1 && partner_blocks.size() > 1) {
        Bytes joined(stream.begin(), stream.begin() + blocks[1].offset);
        joined.insert(joined.end(), partner.begin() + partner_blocks[1].offset, partner.end());
        add("first block followed by the partner's later blocks", joined);
    }
    Bytes both = stream;
    both.insert(both.end(), partner.begin(), partner.end());
    add("followed by the whole partner", both);
    return out;
}

void expect_damaged_streams_end_cleanly(const std::vector<Subject> &subjects)
{
    ASSERT_GT(subjects.size(), 1u);
    for (size_t s = 0; s < subjects.size(); ++s) {
        SCOPED_TRACE(subjects[s].name);
        const Reading undamaged = read_through_codec(subjects[s].bytes, UINT64_MAX);
        for (const Damage &damage :
             damages_of(subjects[s].bytes, subjects[(s + 1) % subjects.size()].bytes)) {
            SCOPED_TRACE(damage.what);
            expect_clean_end(damage.bytes, undamaged.frames());
            if (testing::Test::HasFailure())
                return;
        }
    }
}

// A change to the bitstream of a block, at a fraction of its length.
struct Change {
    const char *what;
    size_t eighths; // where it starts: eighths of the bitstream's length
    size_t length;
    int fill; // -1: bit 2 flipped
};

void apply(const Change &change, const Block &block, Bytes &bytes)
{
    for (size_t i = 0; i < change.length; ++i) {
        uint8_t &byte = bytes[block.bitstream + block.bitstream_size * change.eighths / 8 + i];
        byte = change.fill < 0 ? byte ^ 0x04 : static_cast<uint8_t>(change.fill);
    }
}

// Reads a stream whose damage lies in the bitstreams of the given blocks only: it delivers its
// whole length, the frames outside those blocks as before, and counts each block whose frames
// changed (one whose frames did not change may still be counted, its checksum being taken
// before the final shifts and clipping).
void expect_damage_confined_to(const Bytes &damaged, const Reading &undamaged,
                               const std::vector<Block> &blocks, uint32_t first_index)
{
    const Reading reading = expect_clean_end(damaged, undamaged.frames());
    ASSERT_TRUE(reading.bound);
    ASSERT_EQ(reading.pcm.size(), undamaged.pcm.size()) << "the whole length is delivered";
    std::vector<bool> inside(reading.pcm.size());
    int changed = 0;
    for (const Block &block : blocks) {
        const size_t from = std::min(inside.size(), (block.index - first_index) * undamaged.frame_bytes);
        const size_t to = std::min(inside.size(), from + block.samples * undamaged.frame_bytes);
        std::fill(inside.begin() + from, inside.begin() + to, true);
        changed +=
            !std::equal(reading.pcm.begin() + from, reading.pcm.begin() + to, undamaged.pcm.begin() + from);
    }
    size_t outside_changes = 0;
    for (size_t i = 0; i < inside.size(); ++i)
        outside_changes += !inside[i] && reading.pcm[i] != undamaged.pcm[i];
    EXPECT_EQ(outside_changes, 0u) << "bytes outside the damaged blocks changed";
    EXPECT_GE(reading.crc_errors, changed) << "a damaged block whose frames changed is not counted";
    EXPECT_LE(reading.crc_errors, static_cast<int>(blocks.size())) << "a block counted twice";
}

// Damage inside the bitstreams of the first, a middle and the last delivered block of every
// stream that decodes cleanly: in each of them alone, and in all of them at once.
void expect_audio_damage_confined(const std::vector<Subject> &subjects)
{
    const Change changes[] = {
        {"a bit flipped", 3, 1, -1}, {"8 bytes zeroed", 2, 8, 0x00}, {"8 bytes set to 0xFF", 4, 8, 0xFF}};
    size_t checked = 0;
    for (const Subject &subject : subjects) {
        SCOPED_TRACE(subject.name);
        const Reading undamaged = read_through_codec(subject.bytes, UINT64_MAX);
        if (!undamaged.bound || undamaged.crc_errors || !undamaged.frame_bytes)
            continue;
        const std::vector<Block> blocks = blocks_of(subject.bytes);
        std::vector<Block> delivered;
        for (const Block &block : blocks)
            if (block.delivered() && block.bitstream_size >= 16)
                delivered.push_back(block);
        if (delivered.empty())
            continue;
        // Delivery starts at the first block with audio.
        const uint32_t first_index = std::find_if(blocks.begin(), blocks.end(), [](const Block &block) {
                                         return block.samples;
                                     })->index;
        std::vector<Block> picked = {delivered.front()};
        for (const Block &block : {delivered[delivered.size() / 2], delivered.back()})
            if (block.offset != picked.back().offset)
                picked.push_back(block);

        for (const Block &block : picked) {
            for (const Change &change : changes) {
                SCOPED_TRACE(std::string(change.what) + " in the bitstream of the block at " +
                             std::to_string(block.offset));
                Bytes damaged = subject.bytes;
                apply(change, block, damaged);
                expect_damage_confined_to(damaged, undamaged, {block}, first_index);
                ++checked;
            }
        }
        SCOPED_TRACE("a bit flipped in each of " + std::to_string(picked.size()) + " blocks");
        Bytes damaged = subject.bytes;
        for (const Block &block : picked)
            apply(changes[0], block, damaged);
        expect_damage_confined_to(damaged, undamaged, picked, first_index);
    }
    EXPECT_GT(checked, 0u);
}

} // namespace

TEST(Damage, DamagedWriterStreamsEndCleanly)
{
    expect_damaged_streams_end_cleanly(writer_subjects());
}

TEST(Damage, DamagedRealFilesEndCleanly)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    expect_damaged_streams_end_cleanly(corpus_subjects());
}

TEST(Damage, AudioDamageInWriterStreamsCostsNoFrames)
{
    expect_audio_damage_confined(writer_subjects());
}

TEST(Damage, AudioDamageInRealFilesCostsNoFrames)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    expect_audio_damage_confined(corpus_subjects());
}

namespace {

// A real file with a run of bytes removed inside a block, so that the block's bitstream is
// declared to run on into the next block's header. Decoded several chunks at a time, such a
// block once read its later chunks' bitstream ahead of the damage that muted them, took the next
// header with it, and lost the next block or the rest of the stream at large reads only.
struct Removal {
    const char *file;
    size_t at;
    size_t length;
    // What the decode chunk by chunk gives: the frames, the damaged blocks counted, the MD5 of
    // the PCM bytes.
    uint64_t frames;
    int crc_errors;
    const char *pcm_md5;
};

constexpr Removal removals[] = {
    {"musictag_440Hz.wv", 16594, 43, 44100, 1, "242371cd1b1abeeb00d627fb39b9bd33"},
    {"atl_lossyv440.wv", 24294, 62, 337180, 1, "1b2aa6dfd9d1d324163b139b91b68208"},
    {"atl_lossyv440.wv", 50367, 40, 337180, 1, "904d32a0a5b0234899dfc26cff37b495"},
};

} // namespace

TEST(Damage, RealFilesWithBytesRemovedGiveTheSameAtEveryReadSize)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    for (const Removal &removal : removals) {
        SCOPED_TRACE(std::string(removal.file) + " without " + std::to_string(removal.length) + " bytes at " +
                     std::to_string(removal.at));
        Bytes bytes;
        ASSERT_TRUE(read_whole_file((std::filesystem::path(corpus_dir()) / removal.file).c_str(), bytes));
        bytes.erase(bytes.begin() + static_cast<long>(removal.at),
                    bytes.begin() + static_cast<long>(removal.at + removal.length));
        for (unsigned long read_size : {1ul, 512ul, 4096ul, 65536ul, 1ul << 20}) {
            SCOPED_TRACE("read in pieces of " + std::to_string(read_size) + " bytes");
            const CodecRead read = decode_through_codec(bytes, read_size);
            ASSERT_TRUE(read.bound);
            EXPECT_EQ(read.pcm.size(), removal.frames * 4);
            EXPECT_EQ(read.crc_errors, removal.crc_errors);
            EXPECT_EQ(md5_hex(read.pcm.data(), read.pcm.size()), removal.pcm_md5);
        }
    }
}

// The smallest stream of that kind: two blocks of 1000 stereo frames, 4 bytes removed at each
// place in the first block's bitstream in turn, read a byte at a time (one chunk after another)
// and in the pieces of the hosts.
TEST(Damage, RemovalsInsideABlockGiveTheSameAtEveryReadSize)
{
    const wvw::StreamPlan plan = plans::plan({2}, 2, plans::stereo_passes(), {1000});
    const wvw::WrittenStream written = wvw::write_stream(writer_streams::music_pcm(2000, 2, 16), plan);
    ASSERT_EQ(written.error, "");
    const std::vector<Block> blocks = blocks_of(written.bytes);
    ASSERT_EQ(blocks.size(), 2u);
    size_t compared = 0;
    for (size_t at = blocks[0].bitstream; at + 4 <= blocks[1].offset; at += 3) {
        SCOPED_TRACE("4 bytes removed at " + std::to_string(at));
        Bytes bytes = written.bytes;
        bytes.erase(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 4));
        const Reading byte_by_byte = read_through_codec(bytes, UINT64_MAX, 1);
        for (unsigned long host_read : HOST_READS)
            expect_same_reading(byte_by_byte, read_through_codec(bytes, UINT64_MAX, host_read), host_read);
        if (testing::Test::HasFailure())
            return;
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}
