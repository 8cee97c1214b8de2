// Block headers, sub-blocks and the stored forms of the block parameters.
#include <cstdlib>

#include "wavpack_writer.h"

namespace wvw {

namespace {

// The candidate logarithms around approx_log2(magnitude) whose expansion is nearest to it.
int32_t nearest_log(uint32_t magnitude, int32_t highest)
{
    // The guess only centres a window of seven logarithms; the choice rests on what exp2s gives
    // for each, so it is the expansion's error that is kept small.
    const int32_t guess = approx_log2(magnitude);
    int32_t best = 0;
    // -1 means that no candidate has been taken yet. If the whole window falls outside 0 to
    // highest, the result stays 0.
    int64_t best_error = -1;
    for (int32_t log = guess - 3; log <= guess + 3; ++log) {
        if (log < 0 || log > highest)
            continue;
        // Read as unsigned, an expansion with its top bit set counts as a large magnitude and not
        // as a negative number.
        const int64_t value = static_cast<uint32_t>(exp2s(log));
        const int64_t error = std::llabs(value - int64_t{magnitude});
        if (best_error < 0 || error < best_error) {
            best = log;
            best_error = error;
        }
    }
    return best;
}

} // namespace

uint32_t srate_index(uint32_t sample_rate)
{
    for (uint32_t i = 0; i < 15; ++i)
        if (sample_rates[i] == sample_rate)
            return i;
    // 15 stands for a rate that the table does not hold, so the index alone cannot give that rate
    // back.
    return 15;
}

uint32_t format_flags(int bytes_per_sample, bool mono, int shift, int mag, uint32_t sample_rate)
{
    // The field holds the byte count less one: 2 bytes per sample are stored as 1. The masks here
    // and below keep an oversized value from spilling into neighbouring fields.
    uint32_t flags = static_cast<uint32_t>(bytes_per_sample - 1) & BYTES_STORED;
    if (mono)
        flags |= MONO_FLAG;
    flags |= (static_cast<uint32_t>(shift) << SHIFT_LSB) & SHIFT_MASK;
    flags |= (static_cast<uint32_t>(mag) << MAG_LSB) & MAG_MASK;
    flags |= srate_index(sample_rate) << SRATE_LSB;
    return flags;
}

WavpackHeader make_header(uint32_t flags, uint32_t block_index, uint32_t block_samples,
                          uint32_t total_samples)
{
    // Fields not set below stay zero, crc among them. ckSize is filled in by block_bytes, once the
    // body's length is known.
    WavpackHeader header{};
    header.ckID[0] = 'w';
    header.ckID[1] = 'v';
    header.ckID[2] = 'p';
    header.ckID[3] = 'k';
    header.version = DEFAULT_VERSION;
    header.total_samples = total_samples;
    header.block_index = block_index;
    header.block_samples = block_samples;
    header.flags = flags;
    return header;
}

// Low byte first; bits above the 16th are dropped.
void put_u16(Bytes &out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_u32(Bytes &out, uint32_t value)
{
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

Bytes header_bytes(const WavpackHeader &header)
{
    // The fields are written one by one, which keeps the byte order the same whatever the host's
    // own order is.
    Bytes out(header.ckID, header.ckID + 4);
    put_u32(out, header.ckSize);
    put_u16(out, header.version);
    out.push_back(header.track_no);
    out.push_back(header.index_no);
    put_u32(out, header.total_samples);
    put_u32(out, header.block_index);
    put_u32(out, header.block_samples);
    put_u32(out, header.flags);
    put_u32(out, header.crc);
    return out;
}

Bytes block_bytes(WavpackHeader header, const Bytes &body)
{
    // The size leaves out the first 8 bytes, the ID and the size field itself: a 32-byte header
    // with a 10-byte body gives 34. The header came by value, so the caller's copy keeps its old
    // ckSize.
    header.ckSize = static_cast<uint32_t>(sizeof(WavpackHeader) - 8 + body.size());
    Bytes out = header_bytes(header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes sub_block(uint8_t id, const Bytes &payload)
{
    // Sizes count 16-bit words, rounded up. A payload of 3 bytes gives 2 words, ID_ODD_SIZE and
    // one zero byte of padding, and the flag lets a reader drop that byte.
    const uint32_t words = static_cast<uint32_t>((payload.size() + 1) / 2);
    uint8_t id_byte = id;
    if (payload.size() % 2)
        id_byte |= ID_ODD_SIZE;
    // More than 255 words do not fit the one-byte size, so the flag makes raw_sub_block write
    // three size bytes.
    if (words > 0xFF)
        id_byte |= ID_LARGE;
    Bytes body = payload;
    if (payload.size() % 2)
        body.push_back(0);
    return raw_sub_block(id_byte, words, body);
}

// The size and flags are written as given, with no comparison against the body's length; agreement
// between them is up to the caller, as sub_block arranges.
Bytes raw_sub_block(uint8_t id_byte, uint32_t size_words, const Bytes &body)
{
    Bytes out{id_byte, static_cast<uint8_t>(size_words)};
    if (id_byte & ID_LARGE) {
        out.push_back(static_cast<uint8_t>(size_words >> 8));
        out.push_back(static_cast<uint8_t>(size_words >> 16));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<PassPlan> passes(std::initializer_list<std::pair<int, int>> terms)
{
    std::vector<PassPlan> out;
    for (auto [term, delta] : terms) {
        // Weights and histories keep the defaults of PassPlan; only term and delta come from the
        // list.
        PassPlan pass;
        pass.term = term;
        pass.delta = delta;
        out.push_back(pass);
    }
    return out;
}

std::vector<PassPlan> default_passes()
{
    return passes({{18, 2}, {18, 2}, {2, 2}, {17, 2}, {3, 2}});
}

// Deliberately an independent reading of the decoder's restore_weight, for the round trips.
int restored_weight(int8_t stored)
{
    // The extra step for positive values lets 127 reach full weight: 1016 + (1080 >> 7) = 1024.
    // -128 gives -1024 without it.
    int weight = stored * 8;
    if (weight > 0)
        weight += (weight + 64) >> 7;
    return weight;
}

int8_t store_weight(int weight)
{
    // All 256 stored forms are tried against restored_weight. A tie keeps the earlier candidate,
    // with 0 ahead of the rest, and a weight out of range ends at the nearest limit, so 2000 is
    // stored as 127.
    int best = 0;
    for (int b = -128; b <= 127; ++b)
        if (std::abs(restored_weight(static_cast<int8_t>(b)) - weight) <
            std::abs(restored_weight(static_cast<int8_t>(best)) - weight))
            best = b;
    return static_cast<int8_t>(best);
}

// The logarithm is taken of the magnitude and the sign put back on it. Negating in unsigned
// arithmetic keeps -2^31 from overflowing.
int16_t store_log(int32_t value)
{
    // exp2s of -8192 is -2^31; of 8191 the largest positive value it gives.
    if (value < 0)
        return static_cast<int16_t>(-nearest_log(0u - static_cast<uint32_t>(value), 8192));
    return static_cast<int16_t>(nearest_log(static_cast<uint32_t>(value), 8191));
}

uint16_t store_log_unsigned(uint32_t value)
{
    // With no sign to carry, the logarithm may go higher than the 8191 allowed in store_log.
    return static_cast<uint16_t>(nearest_log(value, 8447));
}

Bytes decorr_terms_payload(const std::vector<PassPlan> &passes)
{
    Bytes out;
    // Adding 5 makes negative terms storable in five bits: -3 becomes 2 and 18 becomes 23. Delta
    // takes the three bits above, so term 18 with delta 2 is 23 + 64 = 87.
    for (const PassPlan &pass : passes)
        out.push_back(static_cast<uint8_t>(((pass.term + 5) & 0x1F) | ((pass.delta & 7) << 5)));
    return out;
}

Bytes decorr_weights_payload(const std::vector<PassPlan> &passes, bool mono)
{
    Bytes out;
    for (const PassPlan &pass : passes) {
        out.push_back(static_cast<uint8_t>(store_weight(pass.weight_a)));
        if (!mono)
            out.push_back(static_cast<uint8_t>(store_weight(pass.weight_b)));
    }
    return out;
}

// The order of values depends on the term and must match the order in which passes_as_stored fills
// its histories. Each value is stored as a 16-bit logarithm, so large samples lose precision.
Bytes decorr_samples_payload(const std::vector<PassPlan> &passes, bool mono, bool version_402_hybrid)
{
    Bytes out;
    // This form opens with one zero 16-bit value per channel, ahead of the values of the passes.
    if (version_402_hybrid)
        out.resize(mono ? 2 : 4);
    auto put = [&out](int32_t value) { put_u16(out, static_cast<uint16_t>(store_log(value))); };
    for (const PassPlan &pass : passes) {
        if (pass.term == 17 || pass.term == 18) {
            // Here both values of one channel precede those of the other, while the positive ring
            // terms below alternate channels for each position.
            put(pass.history_a[0]);
            put(pass.history_a[1]);
            if (!mono) {
                put(pass.history_b[0]);
                put(pass.history_b[1]);
            }
        } else if (pass.term < 0) {
            put(pass.history_a[0]);
            put(pass.history_b[0]);
        } else {
            // The bound of 8 keeps a larger term from reading past the history arrays.
            for (int i = 0; i < pass.term && i < 8; ++i) {
                put(pass.history_a[static_cast<size_t>(i)]);
                if (!mono)
                    put(pass.history_b[static_cast<size_t>(i)]);
            }
        }
    }
    return out;
}

Bytes entropy_vars_payload(const std::array<uint16_t, 3> &left, const std::array<uint16_t, 3> *right)
{
    Bytes out;
    for (uint16_t log : left)
        put_u16(out, log);
    // A null right leaves 6 bytes, the three values of one channel; otherwise there are 12.
    if (right)
        for (uint16_t log : *right)
            put_u16(out, log);
    return out;
}

Bytes hybrid_profile_payload(const HybridProfile &profile, bool mono, bool hybrid_bitrate)
{
    // Values are grouped by kind and not by channel: both slow levels, then both bitrates, then
    // both deltas.
    const int channels = mono ? 1 : 2;
    Bytes out;
    if (hybrid_bitrate)
        for (int ch = 0; ch < channels; ++ch)
            put_u16(out, profile.slow_level_log[static_cast<size_t>(ch)]);
    for (int ch = 0; ch < channels; ++ch)
        put_u16(out, profile.bitrate[static_cast<size_t>(ch)]);
    if (profile.write_deltas)
        for (int ch = 0; ch < channels; ++ch)
            put_u16(out, static_cast<uint16_t>(profile.delta_log[static_cast<size_t>(ch)]));
    return out;
}

Bytes int32_info_payload(uint8_t sent_bits, uint8_t zeros, uint8_t ones, uint8_t dups)
{
    return {sent_bits, zeros, ones, dups};
}

Bytes float_info_payload(uint8_t flags, uint8_t shift, uint8_t max_exp, uint8_t norm_exp)
{
    return {flags, shift, max_exp, norm_exp};
}

Bytes channel_info_payload(uint8_t channels, uint32_t mask, int mask_bytes)
{
    Bytes out{channels};
    // Low byte first, and four bytes at most, as a shift by 32 or more would be undefined for a
    // 32-bit mask.
    for (int i = 0; i < mask_bytes && i < 4; ++i)
        out.push_back(static_cast<uint8_t>(mask >> (8 * i)));
    return out;
}

Bytes config_payload(uint32_t config_flags)
{
    // The lowest 8 bits of the flags are not stored.
    return {static_cast<uint8_t>(config_flags >> 8), static_cast<uint8_t>(config_flags >> 16),
            static_cast<uint8_t>(config_flags >> 24)};
}

Bytes sample_rate_payload(uint32_t sample_rate)
{
    return {static_cast<uint8_t>(sample_rate), static_cast<uint8_t>(sample_rate >> 8),
            static_cast<uint8_t>(sample_rate >> 16)};
}

} // namespace wvw
