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
#include <optional>
#include <string>
#include <vector>

#include "wavpack.h"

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

    // The code of run lengths and of ones counts past 16: 0 as "0", 1 as "10", and a number n
    // of c significant bits (c >= 2) as c ones, a 0, then the c - 1 bits of n below its top bit.
    void count_code(uint32_t number);
    // A ones count t as the residual decoder reads it: t ones and a 0 below 16, else sixteen
    // ones, a 0 and the count code of t - 16.
    void ones_count(uint32_t t);
    // value (0..maxcode) in the truncated binary code of the range 0..maxcode.
    void bounded(uint32_t value, uint32_t maxcode);

    size_t bit_count() const { return bit_count_; }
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
struct PassSpec {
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

Bytes decorr_terms_payload(const std::vector<PassSpec> &passes);
Bytes decorr_weights_payload(const std::vector<PassSpec> &passes, bool mono);
// The stored histories; version_402_hybrid adds the skipped prefix of 2 (mono) or 4 bytes.
Bytes decorr_samples_payload(const std::vector<PassSpec> &passes, bool mono, bool version_402_hybrid = false);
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

} // namespace wvw
