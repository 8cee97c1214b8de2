// Whole streams: PCM through the sample forms, joint stereo, the passes and the residual coder
// into blocks, with the writer's own model of what the decoder will deliver.
#include <algorithm>
#include <cstddef>

#include "passes.h"
#include "wavpack_writer.h"

namespace wvw {

namespace {

// Optional data after the audio, as a file wrapper's trailer: decoders pass it over.
constexpr uint8_t ID_TRAILER = 0x22;

void append(Bytes &to, const Bytes &bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The count is taken modulo 32, so no count is undefined behaviour: a count of 33 shifts by 1, and
// a count of 32 leaves the value as it is.
uint32_t shl(uint32_t value, uint32_t count)
{
    return value << (count & 31);
}
int32_t shl(int32_t value, uint32_t count)
{
    // Going through the unsigned overload lets negative values and overflow wrap instead of being
    // undefined.
    return static_cast<int32_t>(shl(static_cast<uint32_t>(value), count));
}
int32_t add(int32_t a, int32_t b)
{
    // The sum is formed unsigned so that it wraps modulo 2^32: INT32_MAX + 1 gives INT32_MIN.
    // Wrapped steps stay reversible, which the joint stereo and restoration code relies on.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t sub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// How one block turns coded values into delivered ones, and back.
struct SampleForm {
    uint32_t flags = 0; // BYTES_STORED, HYBRID_FLAG, FLOAT_DATA, INT32_DATA
    // Left shift for integer samples only; code_float and deliver_float use flt.shift instead.
    uint32_t shift = 0;
    Int32Plan int32;
    FloatPlan flt;
    uint32_t max_exp = 0; // this block's float_max_exp

    // True when deliver_integer must rebuild the dropped low bits by pattern (zeros, ones or
    // copies) rather than by a plain shift. That takes lossless 32-bit integer data with no sent
    // bits and at least one nonzero count.
    bool restores() const
    {
        return (flags & INT32_DATA) && !(flags & HYBRID_FLAG) && int32.sent_bits == 0 &&
               (int32.zeros || int32.ones || int32.dups);
    }
    // When restores() is false, the int32 counts are folded into the plain shift: shift 0,
    // sent_bits 4 and zeros 2 give 6. When it is true they are left out, since the restoration
    // branch already accounts for them and would otherwise be applied twice.
    uint32_t total_shift() const
    {
        uint32_t total = shift;
        if ((flags & INT32_DATA) && !restores())
            total += uint32_t{int32.sent_bits} + int32.zeros + int32.ones + int32.dups;
        return total;
    }
};

// ----- integers

int32_t code_integer(int32_t x, const SampleForm &form)
{
    // The right shift rounds toward minus infinity, so any nonzero bits it drops are lost and the
    // block then reports itself as not exact.
    int32_t v = x >> (form.total_shift() & 31);
    if (!form.restores())
        return v;
    // The precedence zeros, ones, dups has to match deliver_integer: only the first nonzero count
    // is used, even when several are set.
    if (form.int32.zeros)
        return v >> (form.int32.zeros & 31);
    // Reverses ((v + 1) << ones) - 1. With ones = 4, the value 47 (binary 101111) becomes (48 >>
    // 4) - 1 = 2, and delivery gives (3 << 4) - 1 = 47.
    if (form.int32.ones)
        return sub(add(v, 1) >> (form.int32.ones & 31), 1);
    // With dups the low bits all equal the bit above them, so the lowest bit tells which pattern
    // to undo. With dups = 3, 15 is odd and becomes (16 >> 3) - 1 = 1, while 16 is even and
    // becomes 16 >> 3 = 2.
    if (v & 1)
        return sub(add(v, 1) >> (form.int32.dups & 31), 1);
    return v >> (form.int32.dups & 31);
}

// The decoder's integer fixups: restoration, shift and the hybrid clipping ranges.
// Deliberately an independent reading of the decoder's fixup_block_samples, for the round trips.
int32_t deliver_integer(int32_t v, const SampleForm &form)
{
    if (form.restores()) {
        if (form.int32.zeros)
            v = shl(v, form.int32.zeros);
        else if (form.int32.ones)
            v = sub(shl(add(v, 1), form.int32.ones), 1);
        else
            v = sub(shl(add(v, v & 1), form.int32.dups), v & 1);
    }
    // In the restoring case this is only the plan's shift, applied after the low bits are rebuilt.
    const uint32_t shift = form.total_shift();
    if (form.flags & HYBRID_FLAG) {
        static constexpr int32_t lowest[4] = {-128, -32768, -8388608, INT32_MIN};
        static constexpr int32_t highest[4] = {127, 32767, 8388607, INT32_MAX};
        // The limits are shifted down so that v is compared before its own shift, where it could
        // overflow. With 2 bytes and shift 4 the top is 32767 >> 4 = 2047, so v = 2100 is
        // delivered as 2047 << 4 = 32752, not 32767.
        const int32_t min_value = lowest[form.flags & BYTES_STORED] >> (shift & 31);
        const int32_t max_value = highest[form.flags & BYTES_STORED] >> (shift & 31);
        if (v < min_value)
            return shl(min_value, shift);
        if (v > max_value)
            return shl(max_value, shift);
        return shl(v, shift);
    }
    // Lossless values are never clipped; the shift simply wraps.
    return shift ? shl(v, shift) : v;
}

// ----- floats: a value of exponent e (1..254, after the norm_exp offset) is its 24-bit
// mantissa shifted right by max_exp - e, so that the decoder's normalisation brings it back.

int32_t float_exponent(int32_t bits)
{
    return (bits >> 23) & 0xFF;
}

// The exponent the decoder's float_values must give before the norm_exp offset is added.
int32_t inner_exponent(int32_t bits, const FloatPlan &flt)
{
    // deliver_float adds 127 - norm_exp at the end, so the same amount is taken off here. For 1.0,
    // whose exponent is 127, a norm_exp of 126 gives 126, and delivery adds the 1 back.
    return float_exponent(bits) - (127 - flt.norm_exp);
}

// A non-negative max_exp in the plan overrides the samples. Otherwise the result is the largest
// inner exponent in the block, to which code_float aligns the mantissas.
uint32_t block_max_exp(const int32_t *values, size_t count, const FloatPlan &flt)
{
    if (flt.max_exp >= 0)
        return static_cast<uint32_t>(flt.max_exp) & 0xFF;
    // Starting from 0 means an empty block, or one holding only zeros, gets exponent 0.
    int32_t highest = 0;
    // Exponent 255 is left out: infinities and NaNs are coded as a fixed magnitude that does not
    // depend on max_exp, and counting them would cost the other samples precision.
    for (size_t i = 0; i < count; ++i)
        if (float_exponent(values[i]) != 255)
            highest = std::max(highest, inner_exponent(values[i], flt));
    return static_cast<uint32_t>(std::clamp(highest, 0, 254));
}

int32_t code_float(int32_t bits, const SampleForm &form)
{
    const int32_t exponent = float_exponent(bits);
    const uint32_t mantissa = static_cast<uint32_t>(bits) & 0x7FFFFF;
    uint32_t magnitude;
    // Infinity and NaN both become 2^24, one above the largest 24-bit mantissa, which float_bits
    // turns back into infinity. A NaN therefore comes back as an infinity and makes the block
    // inexact.
    if (exponent == 255) {
        magnitude = form.flt.shift <= 24 ? (1u << 24) >> form.flt.shift : 0;
    } else if (exponent == 0 && mantissa == 0) {
        // Both zeros are coded as 0, so the sign of a negative zero is not kept and it is
        // delivered as positive zero.
        return 0;
    } else {
        const int32_t e = exponent ? inner_exponent(bits, form.flt) : 0;
        // Normal numbers have an implicit leading one that has to be made explicit; denormals have
        // none.
        const uint32_t full = exponent ? mantissa | 0x800000 : mantissa;
        // Denormals have the same scale as exponent 1, hence the lower bound of 1. For 1.0
        // (exponent 127) in a block with max_exp 129, drop is 2 and 0x800000 becomes 0x200000;
        // float_bits shifts it left twice and lowers the exponent to 127 again.
        const int32_t drop = static_cast<int32_t>(form.max_exp) - std::max(e, 1);
        // Shifts of 32 or more are undefined, so they are answered with 0 here and for flt.shift
        // below. A drop of 0 or less, possible when the plan fixes a small max_exp, keeps the
        // whole mantissa.
        magnitude = drop >= 32 ? 0 : drop > 0 ? full >> drop : full;
        magnitude = form.flt.shift >= 32 ? 0 : magnitude >> form.flt.shift;
    }
    // The float's sign and magnitude become a two's complement integer. The magnitude is at most
    // 2^24, so negating it cannot overflow.
    const int32_t value = static_cast<int32_t>(magnitude);
    return bits < 0 ? -value : value;
}

// The decoder's float values and their normalisation by norm_exp.
// Deliberately an independent reading of the decoder's float_normalize, for the round trips.
int32_t deliver_float(int32_t v, const SampleForm &form)
{
    const uint32_t result = float_bits(static_cast<uint32_t>(v), static_cast<uint8_t>(form.max_exp),
                                       form.flt.shift, form.flt.flags);
    const int32_t delta = 127 - form.flt.norm_exp;
    if (delta == 0)
        return static_cast<int32_t>(result);
    const int32_t e = static_cast<int32_t>((result >> 23) & 0xFF);
    // A zero or denormal result, or one whose exponent would fall to 0 or below, is flushed to
    // positive zero. This is skipped when norm_exp is 127, because delta is then 0 and the
    // function has already returned.
    if (e == 0 || e + delta <= 0)
        return 0;
    // An exponent pushed to 255 or beyond becomes an infinity of the same sign, with the mantissa
    // cleared so that it cannot read as a NaN.
    if (e == 255 || e + delta >= 255)
        return static_cast<int32_t>((result & 0x80000000u) | 0x7F800000u);
    return static_cast<int32_t>((result & ~0x7F800000u) | (static_cast<uint32_t>(e + delta) << 23));
}

int32_t code_sample(int32_t x, const SampleForm &form)
{
    return form.flags & FLOAT_DATA ? code_float(x, form) : code_integer(x, form);
}

int32_t deliver_sample(int32_t v, const SampleForm &form)
{
    return form.flags & FLOAT_DATA ? deliver_float(v, form) : deliver_integer(v, form);
}

// ----- blocks

// What a group of channels carries from one block to the next.
struct GroupState {
    int channels = 2;
    // At a fresh start a copy of the plan's passes; after a block, the passes with the state that
    // carry_state stored.
    std::vector<PassPlan> passes;
    bool started = false;
    // Three medians per channel in log form, channel ch starting at index ch * 3. A mono group
    // leaves the last three unused.
    std::array<uint16_t, 6> median_logs{};
    std::array<uint16_t, 2> slow_logs{};
    // The whole part of each channel's rate; the coder's accumulator holds it in its upper 16
    // bits.
    std::array<uint16_t, 2> bitrate{};
};

struct BlockJob {
    const StreamPlan *plan;
    uint32_t block_index;
    uint32_t total_samples;
    // initial and final mark the first and last group among the blocks that cover the same frames,
    // so a stream with one group sets both on each block. first_of_stream is set on the first
    // audio block only.
    bool initial, final, first_of_stream;
    int stream_channels;
    const Md5Digest *md5; // stored before the bitstream when set
};

// Returns an empty string when the plan can be written. stream_channels is a result too:
// write_stream divides by it, and it is at least 1 whenever the checks pass.
std::string validate(const StreamPlan &plan, size_t pcm_size, int &stream_channels)
{
    stream_channels = 0;
    if (plan.channel_groups.empty())
        return "no channel group";
    for (int channels : plan.channel_groups) {
        if (channels != 1 && channels != 2)
            return "a channel group of other than 1 or 2 channels";
        stream_channels += channels;
    }
    // The channel count is later narrowed to uint8_t for the channel info sub-block.
    if (stream_channels > 255)
        return "more than 255 channels";
    if (plan.bytes_per_sample < 1 || plan.bytes_per_sample > 4)
        return "bytes per sample outside 1 to 4";
    if (plan.shift < 0 || plan.shift > 31)
        return "shift outside 0 to 31";
    if ((plan.int32.enabled || plan.float_data.enabled) && plan.bytes_per_sample != 4)
        return "32-bit integer and float data take 4 bytes per sample";
    if (plan.int32.enabled && plan.float_data.enabled)
        return "both 32-bit integer and float data";
    if (plan.passes.size() > 16)
        return "more than 16 passes";
    for (const PassPlan &pass : plan.passes) {
        const bool valid = (pass.term >= -3 && pass.term <= -1) || (pass.term >= 1 && pass.term <= 8) ||
                           pass.term == 17 || pass.term == 18;
        if (!valid)
            return "a pass term outside -3..-1, 1..8, 17, 18";
        if (pass.delta < 0 || pass.delta > 7)
            return "a pass delta outside 0 to 7";
    }
    // A length of 0 would stop write_stream's loop from advancing, and an empty list would make it
    // take a remainder by 0.
    if (plan.block_frames.empty() ||
        std::find(plan.block_frames.begin(), plan.block_frames.end(), 0u) != plan.block_frames.end())
        return "a block length of 0 frames";
    // The division is possible only because the group checks above have already ensured a nonzero
    // channel count.
    if (pcm_size % static_cast<size_t>(stream_channels))
        return "the PCM does not hold whole frames";
    // Keeps first_block_index + frames within 32 bits, so block indexes and the derived total do
    // not wrap.
    if (pcm_size / static_cast<size_t>(stream_channels) > 0xFFFFFFFFu - plan.first_block_index)
        return "too many frames";
    // Index 15 means the rate is not in the header's table. stored_values then writes it as a
    // sub-block, whose range ends at 24 bits.
    if (srate_index(plan.sample_rate) == 15 && (plan.sample_rate == 0 || plan.sample_rate > 0xFFFFFF))
        return "a sample rate outside the table and outside 1 to 16777215 Hz";
    return {};
}

// The same flags go to the residual encoder and into the block header, so the two cannot disagree.
// The bit-rate and balance flags are set only along with HYBRID_FLAG.
uint32_t coding_flags(const StreamPlan &plan, bool mono)
{
    uint32_t flags = mono ? MONO_FLAG : 0;
    if (plan.hybrid.enabled) {
        flags |= HYBRID_FLAG;
        if (plan.hybrid.bitrate_flag)
            flags |= HYBRID_BITRATE;
        if (plan.hybrid.balance)
            flags |= HYBRID_BALANCE;
    }
    return flags;
}

// The sub-blocks of what the stream stores besides the audio: its rate where the header's table
// has none, and the digest.
Bytes stored_values(uint32_t sample_rate, const Md5Digest *md5)
{
    Bytes out;
    if (srate_index(sample_rate) == 15)
        append(out, sub_block(ID_SAMPLE_RATE, sample_rate_payload(sample_rate)));
    if (md5)
        append(out, sub_block(ID_MD5_CHECKSUM, Bytes(md5->begin(), md5->end())));
    return out;
}

// Starting medians and slow levels for a block that does not continue from the previous one:
// from the mean magnitude of its first residuals.
void estimate_start(std::vector<PassModel> passes, const std::vector<int32_t> &targets, int channels,
                    GroupState &group)
{
    // At most 32 frames are sampled. The passes come in by value, so this trial run does not
    // disturb the models used for the real coding.
    const size_t frames = std::min<size_t>(targets.size() / static_cast<size_t>(channels), 32);
    std::array<uint64_t, 2> sum{};
    for (size_t f = 0; f < frames; ++f) {
        int32_t frame[2] = {targets[f * static_cast<size_t>(channels)],
                            channels == 2 ? targets[f * 2 + 1] : 0};
        residual_for(passes, frame);
        // Negative residuals are folded with ~ rather than negated: -1 counts as 0 and -5 as 4,
        // and INT32_MIN has a result that fits.
        for (int ch = 0; ch < channels; ++ch)
            sum[static_cast<size_t>(ch)] +=
                frame[ch] < 0 ? ~static_cast<uint32_t>(frame[ch]) : static_cast<uint32_t>(frame[ch]);
        // Follows residual_for just as in code_frames, so the models see the same sequence of
        // calls as when the frames are really coded.
        reconstruct(passes, frame);
    }
    for (int ch = 0; ch < channels; ++ch) {
        // With no frames the mean is taken as 0, which avoids the division.
        const uint32_t mean = frames ? static_cast<uint32_t>(sum[static_cast<size_t>(ch)] / frames) : 0;
        const uint16_t log = store_log_unsigned(mean);
        for (int k = 0; k < 3; ++k)
            group.median_logs[static_cast<size_t>(ch * 3 + k)] = log;
        group.slow_logs[static_cast<size_t>(ch)] =
            store_log_unsigned(static_cast<uint32_t>(approx_log2(mean)) * 256);
    }
}

// ----- the steps of a block

// The block's sample form, from the plan; a float block's largest exponent from its samples.
SampleForm sample_form(const StreamPlan &plan, const std::vector<int32_t> &samples)
{
    SampleForm form;
    // One to four bytes are stored as 0 to 3, which deliver_integer also uses as the index into
    // its clipping tables.
    form.flags = static_cast<uint32_t>(plan.bytes_per_sample - 1) & BYTES_STORED;
    if (plan.hybrid.enabled)
        form.flags |= HYBRID_FLAG;
    if (plan.int32.enabled)
        form.flags |= INT32_DATA;
    if (plan.float_data.enabled)
        form.flags |= FLOAT_DATA;
    form.shift = static_cast<uint32_t>(plan.shift);
    form.int32 = plan.int32;
    form.flt = plan.float_data;
    if (plan.float_data.enabled)
        form.max_exp = block_max_exp(samples.data(), samples.size(), plan.float_data);
    return form;
}

std::vector<int32_t> code_samples(const std::vector<int32_t> &samples, const SampleForm &form)
{
    std::vector<int32_t> coded(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        coded[i] = code_sample(samples[i], form);
    return coded;
}

// Stereo frames (left, right) as joint stereo stores them: the side, then the mid.
std::vector<int32_t> to_joint_stereo(const std::vector<int32_t> &coded)
{
    std::vector<int32_t> targets(coded.size());
    for (size_t f = 0; f < coded.size() / 2; ++f) {
        // For left 10 and right 7 the side is 3 and the mid 7 + (3 >> 1) = 8. code_frames undoes
        // it with 8 - 1 = 7 and 7 + 3 = 10. The bit lost by halving is still in the side, so
        // nothing is lost even when the sums wrap.
        const int32_t side = sub(coded[2 * f], coded[2 * f + 1]);
        targets[2 * f] = side;
        targets[2 * f + 1] = add(coded[2 * f + 1], side >> 1);
    }
    return targets;
}

// A group that does not continue from its previous block starts from the plan's passes, its
// medians given or estimated, and its bit rate.
void start_group(const StreamPlan &plan, const std::vector<int32_t> &targets, GroupState &group)
{
    group.passes = plan.passes;
    if (plan.median_logs) {
        std::copy(plan.median_logs->begin(), plan.median_logs->end(), group.median_logs.begin());
        // With given medians there is no estimate, so the slow levels start from 0 instead of
        // keeping an old value.
        group.slow_logs = {};
    } else {
        // The estimate runs on the passes as stored, the same form encode_block builds its models
        // from.
        estimate_start(passes_as_stored(group.passes, group.channels == 1), targets, group.channels, group);
    }
    group.bitrate = {plan.hybrid.bitrate, plan.hybrid.bitrate};
}

// The residual decoder's state after the block's parameter sub-blocks, and in a hybrid block
// the profile that stores its bit-rate part.
CoderState coder_start(const StreamPlan &plan, const GroupState &group, HybridProfile &profile)
{
    // The medians are expanded from their stored logs rather than taken from exact values. The
    // encoder must start from what a reader of the sub-blocks gets, including the rounding of the
    // log form.
    CoderState start;
    for (int ch = 0; ch < group.channels; ++ch)
        for (int k = 0; k < 3; ++k)
            start.median[k][ch] =
                static_cast<uint32_t>(exp2s(group.median_logs[static_cast<size_t>(ch * 3 + k)]));
    // In lossless mode the profile stays untouched and the rate fields of the state keep their
    // defaults.
    if (!plan.hybrid.enabled)
        return start;
    profile.bitrate = group.bitrate;
    profile.write_deltas = plan.hybrid.bitrate_delta != 0;
    const int16_t delta_log = store_log(plan.hybrid.bitrate_delta);
    profile.delta_log = {delta_log, delta_log};
    profile.slow_level_log = group.slow_logs;
    for (int ch = 0; ch < group.channels; ++ch) {
        const size_t c = static_cast<size_t>(ch);
        // The accumulator is 16.16 fixed point with the rate in the upper half. carry_state takes
        // that half back, so any fraction reached within a block is dropped at its end.
        start.bitrate_acc[c] = uint32_t{group.bitrate[c]} << 16;
        // The delta also goes through its log form and back, so that it matches the stored one.
        start.bitrate_delta[c] = profile.write_deltas ? exp2s(delta_log) : 0;
        if (plan.hybrid.bitrate_flag)
            start.slow_level[c] = static_cast<uint32_t>(exp2s(group.slow_logs[c]));
    }
    return start;
}

// What the coding loop leaves: the values as the decoder reconstructs them before its fixups,
// their checksum and largest magnitude, and why they cannot be trusted, if they cannot.
struct CodedFrames {
    // Joint stereo is already undone here, but shift, restoration and float conversion are not:
    // deliver_sample does those.
    std::vector<int32_t> rebuilt;
    uint32_t crc = 0xFFFFFFFF;
    uint32_t largest = 0;
    // Holds the first failure only; the loop still runs to the end of the block.
    std::string error;
};

// Each frame back through the passes to its residuals, which the encoder codes, and forward
// again as the decoder rebuilds it from what was coded.
CodedFrames code_frames(const std::vector<int32_t> &targets, int channels, bool joint,
                        std::vector<PassModel> &models, ResidualEncoder &encoder)
{
    const bool mono = channels == 1;
    const size_t frames = targets.size() / static_cast<size_t>(channels);
    CodedFrames out;
    out.rebuilt.resize(targets.size());
    for (size_t f = 0; f < frames; ++f) {
        int32_t frame[2] = {targets[f * static_cast<size_t>(channels)], mono ? 0 : targets[f * 2 + 1]};
        residual_for(models, frame);
        // code() returns the residual a decoder will get, which in hybrid mode can differ from the
        // one passed in. Feeding that value to reconstruct keeps the models in step with the
        // decoder rather than with the input.
        for (int ch = 0; ch < channels; ++ch)
            frame[ch] = encoder.code(frame[ch]);
        if (!reconstruct(models, frame) && out.error.empty())
            out.error = "a pass weight left the 16-bit range";
        if (joint) {
            // Right has to be found first, from the mid and the side, because left is right plus
            // side. frame[0] is overwritten only after both uses of the side.
            const int32_t right = sub(frame[1], frame[0] >> 1);
            frame[0] = add(right, frame[0]);
            frame[1] = right;
        }
        for (int ch = 0; ch < channels; ++ch) {
            const int32_t v = frame[ch];
            out.rebuilt[f * static_cast<size_t>(channels) + static_cast<size_t>(ch)] = v;
            // Negating as unsigned gives INT32_MIN its true magnitude of 2^31.
            out.largest =
                std::max(out.largest, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
        }
        // The checksum runs over left then right, modulo 2^32. A single mono value of 5 gives
        // 0xFFFFFFFF * 3 + 5 = 2.
        out.crc = out.crc * 3 + static_cast<uint32_t>(frame[0]);
        if (!mono)
            out.crc = out.crc * 3 + static_cast<uint32_t>(frame[1]);
    }
    return out;
}

uint32_t header_flags(const BlockJob &job, const GroupState &group, const SampleForm &form, uint32_t coding,
                      bool joint, uint32_t largest)
{
    const StreamPlan &plan = *job.plan;
    const bool mono = group.channels == 1;
    // The magnitude is given as a bit count, capped at 31 for a value that needs all 32 bits.
    const int mag = std::min(bit_length(largest), 31);
    uint32_t flags = format_flags(plan.bytes_per_sample, mono, plan.shift, mag, plan.sample_rate) | coding |
                     (form.flags & (FLOAT_DATA | INT32_DATA));
    if (joint)
        flags |= JOINT_STEREO;
    // Negative terms set the cross-channel flag only for stereo groups; a mono group may have the
    // same passes from the shared plan.
    if (!mono &&
        std::any_of(group.passes.begin(), group.passes.end(), [](const PassPlan &p) { return p.term < 0; }))
        flags |= CROSS_DECORR;
    if (job.initial)
        flags |= INITIAL_BLOCK;
    if (job.final)
        flags |= FINAL_BLOCK;
    return flags;
}

// The block's sub-blocks: its parameters as the group starts the block, the stream's stored
// values where this block carries them, then the bitstream.
Bytes block_body(const BlockJob &job, const GroupState &group, const SampleForm &form,
                 const HybridProfile &profile, const Bytes &bitstream)
{
    const StreamPlan &plan = *job.plan;
    const bool mono = group.channels == 1;
    // The terms sub-block is written even when there are no passes; weights and samples are then
    // left out.
    Bytes body = sub_block(ID_DECORR_TERMS, decorr_terms_payload(group.passes));
    if (!group.passes.empty()) {
        append(body, sub_block(ID_DECORR_WEIGHTS, decorr_weights_payload(group.passes, mono)));
        append(body, sub_block(ID_DECORR_SAMPLES,
                               decorr_samples_payload(group.passes, mono,
                                                      plan.version == 0x402 && plan.hybrid.enabled)));
    }
    const std::array<uint16_t, 3> left = {group.median_logs[0], group.median_logs[1], group.median_logs[2]};
    const std::array<uint16_t, 3> right = {group.median_logs[3], group.median_logs[4], group.median_logs[5]};
    // A mono block stores only the left medians, and the null pointer stands for the absent right
    // ones.
    append(body, sub_block(ID_ENTROPY_VARS, entropy_vars_payload(left, mono ? nullptr : &right)));
    if (plan.hybrid.enabled)
        append(body,
               sub_block(ID_HYBRID_PROFILE, hybrid_profile_payload(profile, mono, plan.hybrid.bitrate_flag)));
    if (plan.int32.enabled)
        append(body, sub_block(ID_INT32_INFO, int32_info_payload(plan.int32.sent_bits, plan.int32.zeros,
                                                                 plan.int32.ones, plan.int32.dups)));
    // max_exp comes from the form, not from the plan, because it may have been derived from this
    // block's samples.
    if (plan.float_data.enabled)
        append(body, sub_block(ID_FLOAT_INFO, float_info_payload(plan.float_data.flags, plan.float_data.shift,
                                                                 static_cast<uint8_t>(form.max_exp),
                                                                 plan.float_data.norm_exp)));
    // Only the first group's block carries the channel layout, and only when there are more than
    // two channels or a mask is given. The mask takes 4 bytes, or none when it is 0.
    if (job.initial && (job.stream_channels > 2 || plan.channel_mask))
        append(body, sub_block(ID_CHANNEL_INFO,
                               channel_info_payload(static_cast<uint8_t>(job.stream_channels),
                                                    plan.channel_mask, plan.channel_mask ? 4 : 0)));
    // With a leading empty block the configuration is already in that block, so it is not repeated
    // here.
    if (job.first_of_stream && plan.config_flags && !plan.leading_empty_block)
        append(body, sub_block(ID_CONFIG_BLOCK, config_payload(*plan.config_flags)));
    append(body, stored_values(plan.sample_rate, job.md5));
    // The bitstream has to stay the last sub-block: write_stream finds its offset by counting back
    // from the end of the block.
    append(body, sub_block(ID_WV_BITSTREAM, bitstream));
    return body;
}

// The next block of the group starts where the decoder leaves this one, as stored.
void carry_state(GroupState &group, const std::vector<PassModel> &models, const CoderState &end)
{
    group.started = true;
    // The models' final state replaces the plan's passes, so the next block's sub-blocks and its
    // encoder both start from the stored form.
    group.passes = passes_to_store(models);
    for (int ch = 0; ch < group.channels; ++ch) {
        const size_t c = static_cast<size_t>(ch);
        // Storing in log form rounds the medians. The next block's coder_start expands these same
        // logs, so encoder and stored block agree.
        for (int k = 0; k < 3; ++k)
            group.median_logs[c * 3 + static_cast<size_t>(k)] = store_log_unsigned(end.median[k][ch]);
        group.slow_logs[c] = store_log_unsigned(end.slow_level[c]);
        group.bitrate[c] = static_cast<uint16_t>(end.bitrate_acc[c] >> 16);
    }
}

struct BlockOut {
    Bytes bytes;
    // Payload bytes only, without the pad byte that follows an odd size.
    size_t bitstream_size = 0;
    std::vector<int32_t> decoded;
    // True while each delivered sample equals its input. A block may be valid and still not exact,
    // as with hybrid coding or dropped low bits.
    bool exact = true;
    std::string error;
};

// The order matters: the group's starting state must be settled before the encoder and the models
// are built, and must still be unchanged when the header and body are written. carry_state
// therefore comes last.
BlockOut encode_block(const BlockJob &job, GroupState &group, const std::vector<int32_t> &samples)
{
    const StreamPlan &plan = *job.plan;
    const bool mono = group.channels == 1;
    const bool joint = plan.joint_stereo && !mono;
    const SampleForm form = sample_form(plan, samples);
    const std::vector<int32_t> coded = code_samples(samples, form);
    const std::vector<int32_t> targets = joint ? to_joint_stereo(coded) : coded;
    // Without carry_state in the plan each block starts afresh; with it only the group's first
    // block does.
    if (!group.started || !plan.carry_state)
        start_group(plan, targets, group);

    // Filled in by coder_start while the encoder is being built, and later stored by block_body.
    HybridProfile profile;
    const uint32_t coding = coding_flags(plan, mono);
    ResidualEncoder encoder(coder_start(plan, group, profile), coding);
    std::vector<PassModel> models = passes_as_stored(group.passes, mono);
    const CodedFrames frames = code_frames(targets, group.channels, joint, models, encoder);
    const Bytes bitstream = encoder.finish().bytes();

    BlockOut out;
    out.error = frames.error;
    if (out.error.empty())
        out.error = encoder.error();
    // Compared with the coded values before joint stereo, since code_frames has undone it. Hybrid
    // blocks are skipped because their values may differ by design.
    if (out.error.empty() && !plan.hybrid.enabled && frames.rebuilt != coded)
        out.error = "internal: the lossless reconstruction differs from the coded values";

    // The header counts frames, so a stereo block of 200 values has 100 samples.
    WavpackHeader header = make_header(
        header_flags(job, group, form, coding, joint, frames.largest), job.block_index,
        static_cast<uint32_t>(samples.size() / static_cast<size_t>(group.channels)), job.total_samples);
    header.version = plan.version;
    header.crc = frames.crc;
    out.bytes = block_bytes(header, block_body(job, group, form, profile, bitstream));
    out.bitstream_size = bitstream.size();

    out.decoded.resize(frames.rebuilt.size());
    for (size_t i = 0; i < frames.rebuilt.size(); ++i) {
        // Delivered values are compared with the original samples, so losses from the sample form
        // count as well as those from hybrid coding.
        out.decoded[i] = deliver_sample(frames.rebuilt[i], form);
        out.exact = out.exact && out.decoded[i] == samples[i];
    }
    carry_state(group, models, encoder.state());
    return out;
}

// A leading block carries configuration and channel layout, a trailing one the trailer data.
// Either can hold the sample rate and a digest, and both have zero samples and are at once initial
// and final.
Bytes empty_block(const StreamPlan &plan, uint32_t block_index, uint32_t total, bool leading,
                  int stream_channels, const Md5Digest *md5)
{
    Bytes body;
    if (leading && plan.config_flags)
        append(body, sub_block(ID_CONFIG_BLOCK, config_payload(*plan.config_flags)));
    if (leading && (stream_channels > 2 || plan.channel_mask))
        append(body, sub_block(ID_CHANNEL_INFO,
                               channel_info_payload(static_cast<uint8_t>(stream_channels), plan.channel_mask,
                                                    plan.channel_mask ? 4 : 0)));
    if (!leading)
        append(body, sub_block(ID_TRAILER, Bytes(16, 0)));
    append(body, stored_values(plan.sample_rate, md5));
    // A block without audio ends its sub-blocks with an empty bitstream: the walk stops there
    // instead of reading on into the next block.
    append(body, sub_block(ID_WV_BITSTREAM, {}));
    const bool mono = plan.channel_groups.front() == 1;
    uint32_t flags = format_flags(plan.bytes_per_sample, mono, plan.shift, 0, plan.sample_rate) |
                     INITIAL_BLOCK | FINAL_BLOCK;
    WavpackHeader header = make_header(flags, block_index, 0, total);
    header.version = plan.version;
    return block_bytes(header, body);
}

} // namespace

// Deliberately an independent reading of the decoder's float_values, for the round trips.
uint32_t float_bits(uint32_t value, uint8_t max_exp, uint8_t shift, uint8_t flags)
{
    // Zero has no leading bit to normalise. Without this return the loop would count shifts, and
    // FLOAT_SHIFT_ONES could turn the zero into a nonzero value.
    if (value == 0)
        return 0;
    uint32_t magnitude = shl(value, shift);
    uint32_t result = 0;
    // The sign is read after the shift, and the rest works on the magnitude alone.
    if (static_cast<int32_t>(magnitude) < 0) {
        magnitude = 0u - magnitude;
        result = 0x80000000u;
    }
    // This magnitude is the mark for infinity that code_float writes for exponent 255.
    if (magnitude == (1u << 24))
        return result | 0x7F800000u;
    uint32_t exponent = max_exp;
    uint32_t moved = 0;
    // Shifts left until bit 23 is set, lowering the exponent each time. The break comes before the
    // shift, so a value reaching exponent 0 stays at the scale of exponent 1, as denormals
    // require: max_exp 1 with 0x400000 gives the bits 0x00400000.
    while (exponent && !(magnitude & 0x800000)) {
        if (--exponent == 0)
            break;
        magnitude <<= 1;
        ++moved;
    }
    // The bits vacated by normalising are filled with ones on request: 3 shifts set the low 3
    // bits.
    if (moved && (flags & FLOAT_SHIFT_ONES))
        magnitude |= shl(1u, moved) - 1;
    return result | (exponent << 23) | (magnitude & 0x7FFFFF);
}

WrittenStream write_stream(const std::vector<int32_t> &pcm, const StreamPlan &plan)
{
    WrittenStream out;
    int stream_channels = 0;
    // Must come before any arithmetic on the plan, as the division below depends on the channel
    // count it sets. On this or a later error the caller gets the stream as far as it was built,
    // with error set.
    out.error = validate(plan, pcm.size(), stream_channels);
    if (!out.error.empty())
        return out;
    const uint32_t frames = static_cast<uint32_t>(pcm.size() / static_cast<size_t>(stream_channels));
    // A total given in the plan wins, then the all-ones mark for an unknown length, then the index
    // just past the last frame.
    const uint32_t total = plan.total_samples   ? *plan.total_samples
                           : plan.unknown_total ? 0xFFFFFFFFu
                                                : plan.first_block_index + frames;
    out.frames = frames;
    out.delivered_channels = plan.channel_groups.front();
    out.exact = true;
    if (plan.md5 != Md5Place::none) {
        // The digest covers the input samples of all channels, not the delivered ones, so it does
        // not match the output of a stream that is not exact.
        out.md5 = md5_digest(host_pcm(pcm, plan.bytes_per_sample));
        if (!out.md5) {
            out.error = "no MD5 from libcrypto";
            return out;
        }
    }
    const Md5Digest *md5_in_audio = plan.md5 == Md5Place::last_audio_block ? &*out.md5 : nullptr;
    // Without audio blocks, a block without audio carries it.
    const Md5Digest *md5_at_end =
        plan.md5 == Md5Place::final_block || (frames == 0 && md5_in_audio) ? &*out.md5 : nullptr;

    std::vector<GroupState> groups(plan.channel_groups.size());
    for (size_t g = 0; g < groups.size(); ++g)
        groups[g].channels = plan.channel_groups[g];

    // Every block ends with its bitstream sub-block: the payload and a pad byte when odd.
    auto add_block = [&out](const Bytes &block, size_t bitstream_size, uint32_t block_samples) {
        BlockPlace place;
        place.offset = out.bytes.size();
        place.size = block.size();
        place.bitstream_size = bitstream_size;
        // Counts back from the end of the block with the size rounded up to even: a 5-byte
        // bitstream takes 6 bytes.
        place.bitstream_offset = place.offset + place.size - (bitstream_size + 1) / 2 * 2;
        place.block_samples = block_samples;
        out.blocks.push_back(place);
        out.block_offsets.push_back(place.offset);
        out.bytes.insert(out.bytes.end(), block.begin(), block.end());
    };
    if (plan.leading_empty_block)
        add_block(empty_block(plan, plan.first_block_index, total, true, stream_channels, nullptr), 0, 0);

    uint32_t done = 0;
    for (size_t b = 0; done < frames; ++b) {
        // The block lengths repeat in a cycle and the last block is cut to what is left: lengths
        // 100 and 50 over 220 frames give 100, 50 and 70.
        const uint32_t n = std::min(plan.block_frames[b % plan.block_frames.size()], frames - done);
        int first_channel = 0;
        for (size_t g = 0; g < groups.size(); ++g) {
            const int channels = groups[g].channels;
            std::vector<int32_t> samples(size_t{n} * static_cast<size_t>(channels));
            // Picks this group's channels out of the interleaved frames. With groups of 2 and 1
            // channels, the second group starts at channel 2 and reads index 3 * frame + 2.
            for (uint32_t f = 0; f < n; ++f)
                for (int ch = 0; ch < channels; ++ch)
                    samples[size_t{f} * static_cast<size_t>(channels) + static_cast<size_t>(ch)] =
                        pcm[(size_t{done} + f) * static_cast<size_t>(stream_channels) +
                            static_cast<size_t>(first_channel + ch)];
            first_channel += channels;

            // The digest goes once into the stream, in the first group's block of the last set.
            const bool last_set_up = g == 0 && done + n == frames;
            const BlockJob job{&plan,
                               plan.first_block_index + done,
                               total,
                               g == 0,
                               g + 1 == groups.size(),
                               b == 0 && g == 0,
                               stream_channels,
                               last_set_up ? md5_in_audio : nullptr};
            BlockOut block = encode_block(job, groups[g], samples);
            if (!block.error.empty()) {
                out.error = block.error;
                return out;
            }
            out.exact = out.exact && block.exact;
            // Only the first group's samples are kept, matching delivered_channels, while exact
            // covers all groups.
            if (g == 0)
                out.decoded.insert(out.decoded.end(), block.decoded.begin(), block.decoded.end());
            add_block(block.bytes, block.bitstream_size, n);
        }
        done += n;
    }
    // A digest still to be placed forces this block even when the plan does not ask for one. Its
    // index is just past the last frame.
    if (plan.trailing_empty_block || md5_at_end)
        add_block(
            empty_block(plan, plan.first_block_index + frames, total, false, stream_channels, md5_at_end), 0,
            0);
    return out;
}

// Writes the value in little-endian order whatever the host: 0x01020304 becomes 04 03 02 01. The
// four bytes must already exist.
void patch_u32(Bytes &bytes, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Returns a copy of the stream with one block's bitstream replaced; the header's checksum and
// sample counts stay as written. The recorded places still describe the original stream, not the
// copy. An index out of range throws from at().
Bytes with_bitstream(const WrittenStream &stream, size_t index, const Bytes &bitstream)
{
    const BlockPlace &place = stream.blocks.at(index);
    const size_t words = (place.bitstream_size + 1) / 2;
    // A sub-block's size is counted in 16-bit words, and above 255 words its header takes 4 bytes
    // instead of 2: 510 bytes make 255 words, 511 make 256.
    const size_t sub_block_start = place.bitstream_offset - (words > 0xFF ? 4 : 2);
    const auto begin = stream.bytes.begin();
    Bytes out(begin, begin + static_cast<ptrdiff_t>(sub_block_start));
    append(out, sub_block(ID_WV_BITSTREAM, bitstream));
    // ckSize leaves out the first 8 bytes of the block. It has to be patched before the rest of
    // the stream is added, while out still ends with this block.
    patch_u32(out, place.offset + offsetof(WavpackHeader, ckSize),
              static_cast<uint32_t>(out.size() - place.offset - 8));
    out.insert(out.end(), begin + static_cast<ptrdiff_t>(place.offset + place.size), stream.bytes.end());
    return out;
}

Bytes host_pcm(const std::vector<int32_t> &values, int bytes_per_sample)
{
    Bytes out;
    out.reserve(values.size() * static_cast<size_t>(bytes_per_sample));
    for (int32_t value : values) {
        const uint32_t v = static_cast<uint32_t>(value);
        if (bytes_per_sample == 1) {
            // 8-bit PCM is unsigned with its midpoint at 128, so -128 becomes 0, 0 becomes 128 and
            // 127 becomes 255.
            out.push_back(static_cast<uint8_t>(v ^ 0x80));
            continue;
        }
        // Low byte first, dropping the bytes above the sample width: -2 in 2 bytes is FE FF.
        for (int i = 0; i < bytes_per_sample; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return out;
}

} // namespace wvw
