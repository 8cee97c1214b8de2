// A writer of WavPack 4 streams for tests, benchmarks and the demo stream; never part of the
// plug-in. Two levels:
//
//  - pieces: bit sequences, block headers, sub-blocks and parameter payloads, byte for byte as
//    given, so that a test can build streams no encoder would write (bad ids, short or
//    oversized payloads, gaps, overlapping block indexes, damaged bitstreams, junk);
//  - whole streams: PCM in, complete stream out (write_stream), with the values the decoder
//    must deliver worked out by the writer's own model of the reconstruction.
//
// Everything is little-endian; bits are packed from the least significant bit of each byte up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_exp.h"
#include "wavpack_format.h"

namespace wvw {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// Bit sequences

// Bits in stream order: the first bit put is bit 0 of the first byte.
class BitWriter {
  public:
    void bit(uint32_t bit);
    // The low count bits of value, least significant first; count 0 to 64.
    void bits(uint64_t value, int count);
    void ones(uint32_t count);
    void zeros(uint32_t count);
    // Appends another sequence bit for bit.
    void append(const BitWriter &other);
    // Appends bits written as text in stream order: each '0' or '1', other characters skipped.
    void text(std::string_view bits);

    // The code of run lengths and of ones counts past 16: 0 as "0", 1 as "10", and a number n
    // of c significant bits (c >= 2) as c ones, a 0, then the c - 1 bits of n below its top bit.
    void count_code(uint32_t number);
    // A ones count t as the residual decoder reads it: t ones and a 0 below 16, else sixteen
    // ones, a 0 and the count code of t - 16.
    void ones_count(uint32_t t);
    // value (0..maxcode) in the truncated binary code of the range 0..maxcode.
    void bounded(uint32_t value, uint32_t maxcode);

    size_t bit_count() const { return bit_count_; }
    // The bits as text of '0' and '1' in stream order.
    std::string text() const;
    // The bytes, the last one filled up with pad bits (0 unless pad_with_ones).
    Bytes bytes(bool pad_with_ones = false) const;

  private:
    Bytes bytes_;
    size_t bit_count_ = 0;
};

// ---------------------------------------------------------------------------------------
// Block headers

inline constexpr uint16_t DEFAULT_VERSION = 0x407;

// The index of rate in the header's sample-rate table, or 15 for a rate not in it.
uint32_t srate_index(uint32_t sample_rate);

// The format bits of a header: BYTES_STORED, MONO_FLAG, SHIFT, MAG and SRATE. Other flags are
// OR-ed in by the caller.
uint32_t format_flags(int bytes_per_sample, bool mono, int shift, int mag, uint32_t sample_rate);

// A header in native order: "wvpk", DEFAULT_VERSION, the given fields, ckSize 0 and crc 0.
WavpackHeader make_header(uint32_t flags, uint32_t block_index, uint32_t block_samples,
                          uint32_t total_samples);

// The 32 stored bytes of a header, exactly as its fields say (ckSize included).
Bytes header_bytes(const WavpackHeader &header);

// A whole block: the header with ckSize set to the block's length minus 8, then body.
Bytes block_bytes(WavpackHeader header, const Bytes &body);

// ---------------------------------------------------------------------------------------
// Sub-blocks

// id (0..0x3F) and payload as a sub-block: the size in 16-bit words, ID_ODD_SIZE and a zero pad
// byte for an odd length, ID_LARGE when the size needs more than one byte.
Bytes sub_block(uint8_t id, const Bytes &payload);

// A sub-block exactly as given: the id byte (ID_LARGE in it selects a 3-byte size), the size in
// words, then body verbatim, whatever the size says.
Bytes raw_sub_block(uint8_t id_byte, uint32_t size_words, const Bytes &body);

// ---------------------------------------------------------------------------------------
// Parameter payloads

// One decorrelation pass as stored. Lists of passes are in payload order: the first pass of a
// list is the first byte of ID_DECORR_TERMS, the pass the decoder applies last.
struct PassPlan {
    int term = 0;  // -3..-1, 1..8, 17, 18
    int delta = 0; // 0..7
    // Initial weights, -1024..1024, stored as the nearest representable weight.
    int weight_a = 0;
    int weight_b = 0;
    // Initial history, stored as the nearest representable values: for terms 17 and 18 the
    // last and the one before; for 1..8 the last `term` outputs, oldest first; for negative
    // terms [0] only (a: the right channel's last output, b: the left channel's).
    std::array<int32_t, 8> history_a{};
    std::array<int32_t, 8> history_b{};
};

// Passes of these (term, delta) pairs in payload order, from zero weights and history.
std::vector<PassPlan> passes(std::initializer_list<std::pair<int, int>> terms);
// The five passes common encoders write by default: terms 18, 18, 2, 17 and 3, each of delta 2.
std::vector<PassPlan> default_passes();

// Stored forms of the values the decoder expands: weights (restored by x = 8b, plus
// (x + 64) >> 7 when positive), and logarithms expanded by exp2s.
int8_t store_weight(int weight);
int restored_weight(int8_t stored);
// The signed 16-bit logarithm whose exp2s is nearest to value (history, bit-rate delta).
int16_t store_log(int32_t value);
// The unsigned 16-bit logarithm whose exp2s, taken as unsigned, is nearest to value (medians,
// slow levels).
uint16_t store_log_unsigned(uint32_t value);

void put_u16(Bytes &out, uint32_t value);
void put_u32(Bytes &out, uint32_t value);

Bytes decorr_terms_payload(const std::vector<PassPlan> &passes);
Bytes decorr_weights_payload(const std::vector<PassPlan> &passes, bool mono);
// The stored histories; version_402_hybrid adds the skipped prefix of 2 (mono) or 4 bytes.
Bytes decorr_samples_payload(const std::vector<PassPlan> &passes, bool mono, bool version_402_hybrid = false);
// Medians as stored logarithms: three per channel.
Bytes entropy_vars_payload(const std::array<uint16_t, 3> &left, const std::array<uint16_t, 3> *right);

struct HybridProfile {
    std::array<uint16_t, 2> slow_level_log{}; // written with HYBRID_BITRATE only
    std::array<uint16_t, 2> bitrate{};        // upper 16 bits of the accumulators
    std::array<int16_t, 2> delta_log{};       // written when write_deltas
    bool write_deltas = false;
};
Bytes hybrid_profile_payload(const HybridProfile &profile, bool mono, bool hybrid_bitrate);

Bytes int32_info_payload(uint8_t sent_bits, uint8_t zeros, uint8_t ones, uint8_t dups);
Bytes float_info_payload(uint8_t flags, uint8_t shift, uint8_t max_exp, uint8_t norm_exp);
// Channel count and a channel mask of 0 to 4 bytes.
Bytes channel_info_payload(uint8_t channels, uint32_t mask, int mask_bytes);
// Bits 8 to 31 of the configuration, as three bytes.
Bytes config_payload(uint32_t config_flags);
// A rate outside the header's table (SRATE 15), as the three bytes of ID_SAMPLE_RATE.
Bytes sample_rate_payload(uint32_t sample_rate);

// The MD5 digest (libcrypto) of bytes; none when the library refuses MD5.
using Md5Digest = std::array<uint8_t, MD5_SIZE>;
std::optional<Md5Digest> md5_digest(const Bytes &bytes);

// ---------------------------------------------------------------------------------------
// Residual coding

// The residual decoder's adaptive state as the writer follows it: the medians ([k][channel]),
// and in hybrid blocks the slow levels, the bit-rate accumulators (16 fraction bits), their
// deltas and the error limits. The writer's own record, so that it needs none of the engine's.
struct CoderState {
    uint32_t median[3][2] = {};
    uint32_t slow_level[2] = {};
    uint32_t bitrate_acc[2] = {};
    int32_t bitrate_delta[2] = {};
    uint32_t error_limit[2] = {};
};

// The adaptation of channel ch's medians after a value whose ones count is count. Medians move
// up by about 5/128 (median 0), 5/64 (1) or 5/32 (2) of themselves when a value goes past their
// range and down by 2/128, 2/64 or 2/32 when it ends inside, so each settles where about 2 values
// in 7 go past it (5p = 2(1 - p)); the higher medians see fewer values and so move faster. The
// rounding makes every rise at least 5, so a median at 0 grows again.
void update_medians(uint32_t (&median)[3][2], int ch, uint64_t count);

// Codes a block's residuals as the residual decoder reads them, running the decoder's state
// forward: the medians, the ones-count holds, zero runs and, in hybrid blocks, the bit rates,
// slow levels and error limits. Values are offered in stream order (stereo: left, right, ...);
// code() answers the value the decoder will reconstruct, which in a hybrid block with a non-zero
// error limit is the value narrowed to that precision.
class ResidualEncoder {
  public:
    // start: the state as the decoder has it after the block's parameter sub-blocks (expanded
    // medians, slow levels, accumulators and deltas; its error limits are not used); flags: the
    // header flags, of which MONO_FLAG, HYBRID_FLAG, HYBRID_BITRATE and HYBRID_BALANCE count.
    ResidualEncoder(const CoderState &start, uint32_t flags);

    int32_t code(int32_t value);
    // The bitstream; a ones count or zero run still open is closed first.
    BitWriter finish();

    // The decoder's state after the values coded so far.
    const CoderState &state() const { return state_; }
    // Empty while every value could be coded; else why not (a ones count or a range that
    // the decoder's 32-bit arithmetic cannot carry).
    const std::string &error() const { return error_; }

  private:
    CoderState state_;
    uint32_t flags_;
    int channels_;
    uint64_t index_ = 0;
    BitWriter out_;
    // Bits that follow a ones count whose low bit waits for the next value's count.
    BitWriter tail_;
    bool ones_pending_ = false;
    uint32_t ones_base_ = 0;
    bool run_pending_ = false;
    uint32_t run_length_ = 0;
    std::string error_;
};

// The error limits as the decoder refreshes them once per mono sample or stereo frame.
void refresh_limits(CoderState &state, uint32_t flags);

// ---------------------------------------------------------------------------------------
// Whole streams

struct HybridPlan {
    bool enabled = false;
    // The bit rate on the decoder's log scale (256 per bit): without HYBRID_BITRATE the error
    // limit is exp2s(bitrate), with it exp2s(level - bitrate + 256).
    uint16_t bitrate = 0;
    // Added to the accumulators (16 fraction bits) at every refresh; stored as a logarithm, so
    // the nearest representable value is used. 0 writes no delta fields.
    int32_t bitrate_delta = 0;
    bool bitrate_flag = false; // HYBRID_BITRATE
    bool balance = false;      // HYBRID_BALANCE
};

struct Int32Plan {
    bool enabled = false; // INT32_DATA with ID_INT32_INFO
    uint8_t sent_bits = 0, zeros = 0, ones = 0, dups = 0;
};

struct FloatPlan {
    bool enabled = false; // FLOAT_DATA with ID_FLOAT_INFO
    uint8_t flags = 0;    // FLOAT_SHIFT_ONES and any other bits to store
    uint8_t shift = 0;
    int max_exp = -1; // -1: each block's largest exponent
    uint8_t norm_exp = 127;
};

// Where a stream stores the MD5 of its input PCM (ID_MD5_CHECKSUM).
enum class Md5Place {
    none,
    // Before the bitstream of the last block that a decoder sets up with audio: the first
    // block of the last group.
    last_audio_block,
    // In a block without audio after the last (the trailing empty block, written for it).
    final_block,
};

struct StreamPlan {
    // A rate outside the header's table (1 to 2^24 - 1) gives SRATE 15 and an ID_SAMPLE_RATE
    // sub-block in every block.
    uint32_t sample_rate = 44100;
    // Channels of each block of a group sharing one block index (1 or 2 each); the decoder
    // delivers the first block's channels only. The PCM holds all channels interleaved.
    std::vector<int> channel_groups = {2};
    // ID_CHANNEL_INFO (channel count and this mask) in every first block of a group when the
    // groups carry more than 2 channels or the mask is not 0.
    uint32_t channel_mask = 0;
    int bytes_per_sample = 2;
    int shift = 0;
    bool joint_stereo = false;
    std::vector<PassPlan> passes;
    // Each block starts from the weights, histories, medians and hybrid state the previous
    // block ended with (as stored); otherwise every block starts from passes as given.
    bool carry_state = true;
    // Medians of the first block as stored logarithms (left 0..2, right 0..2); by default
    // estimated from the block's first residuals.
    std::optional<std::array<uint16_t, 6>> median_logs;
    // Frames per block, used in turn.
    std::vector<uint32_t> block_frames = {22050};
    bool unknown_total = false;            // total_samples 0xFFFFFFFF in every header
    std::optional<uint32_t> total_samples; // else first_block_index + frames
    uint32_t first_block_index = 0;
    uint16_t version = DEFAULT_VERSION;
    HybridPlan hybrid;
    Int32Plan int32;
    FloatPlan float_data;
    std::optional<uint32_t> config_flags; // ID_CONFIG_BLOCK (bits 8..31) in the first block
    bool leading_empty_block = false;     // a block without audio before the first
    bool trailing_empty_block = false;    // and one after the last
    // The digest is of the input PCM as host_pcm lays it out, every channel included: 8-bit
    // samples unsigned, as a host reads them and a WAV file holds them.
    Md5Place md5 = Md5Place::none;
};

// Where one block lies in a written stream, for tests that damage or rearrange it.
struct BlockPlace {
    size_t offset = 0;           // of its header
    size_t size = 0;             // header included
    size_t bitstream_offset = 0; // of the ID_WV_BITSTREAM payload (after its sub-block header)
    size_t bitstream_size = 0;
    uint32_t block_samples = 0;
};

struct WrittenStream {
    Bytes bytes;
    std::vector<size_t> block_offsets;
    std::vector<BlockPlace> blocks; // the same blocks, in order
    // What WavpackUnpackSamples delivers, frame by frame: the first group's channels, as the
    // writer's own model of the decoder reconstructs them (integers, or float bit patterns).
    std::vector<int32_t> decoded;
    int delivered_channels = 0;
    uint32_t frames = 0;
    // Every channel is reconstructed exactly as given.
    bool exact = false;
    std::optional<Md5Digest> md5; // the digest stored, if the plan asked for one
    std::string error;            // empty on success
};

// pcm: frames of every channel interleaved (group after group), as 32-bit integers in the
// range of bytes_per_sample, or float bit patterns.
WrittenStream write_stream(const std::vector<int32_t> &pcm, const StreamPlan &plan);

// The stream's bytes with block `index`'s bitstream payload replaced; the sub-block's size and
// the block's ckSize follow the new payload, the header's other fields stay.
Bytes with_bitstream(const WrittenStream &stream, size_t index, const Bytes &bitstream);

// Stores value little-endian at offset (a header field: offset + offsetof(WavpackHeader, ...)).
void patch_u32(Bytes &bytes, size_t offset, uint32_t value);

// The float bit pattern the decoder makes of a coded value of a float block (before the
// norm_exp offset), normalised one bit at a time as the format defines it.
uint32_t float_bits(uint32_t value, uint8_t max_exp, uint8_t shift, uint8_t flags);

// The bytes a host reads for these delivered values: little-endian, 8-bit samples offset by 128.
Bytes host_pcm(const std::vector<int32_t> &values, int bytes_per_sample);

// The demo stream's audio (six seconds of a small tune, stereo 16-bit at 44100 Hz) and its
// format: lossless, joint stereo, 5 passes, half-second blocks.
std::vector<int32_t> demo_pcm();
StreamPlan demo_plan();

} // namespace wvw
