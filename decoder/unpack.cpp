// Block sample unpacking: residuals, decorrelation passes, joint stereo, the magnitude limit,
// the block checksum and the output fixups for the next frames of the current block. A call
// that meets corrupt data outputs silence and mutes the rest of the block.
//
// Checker: UnpackTest.EqualsTheStepsOverWholeFrames (tests/engine/unpack_test.cpp) compares it
// with its steps run one after the other over whole frames, passes and checksum included;
// UnpackTest.SweepEqualsThePlainSweep compares the vector sweep with the plain one.
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "decorrelation_shared.h"
#include "wavpack.h"

namespace {

// No 32-bit value has a magnitude above a limit of 2^31 or more.
constexpr uint64_t LIMIT_PASSES_ALL = uint64_t{1} << 31;

// The magnitude limit as a range test: value + offset, taken as unsigned, exceeds span = 2 x
// offset exactly when |value| > offset. Exact while the limit is below 2^31; a larger limit
// (MAG 31, or MAG 30 in a hybrid block) passes every 32-bit value, so the sweep is built
// without the test.
struct Limit {
    uint32_t offset;
    uint32_t span;
};

Limit range_of(uint64_t limit)
{
    return {static_cast<uint32_t>(limit), static_cast<uint32_t>(2 * limit)};
}

inline bool exceeds(uint32_t value, Limit limit)
{
    return value + limit.offset > limit.span;
}

// Checks each sample in order against the limit and folds it into the checksum; returns the
// index of the first sample over the limit, or count.
template <bool Checked> uint32_t check_mono(const int32_t *buffer, uint32_t count, Limit limit, uint32_t &crc)
{
    uint32_t c = crc;
    const int32_t *bptr = buffer;
    for (const int32_t *const end = buffer + count; bptr < end; bptr++) {
        const uint32_t value = static_cast<uint32_t>(*bptr);
        if (Checked && exceeds(value, limit))
            break;
        c = c * 3 + value;
    }
    crc = c;
    return static_cast<uint32_t>(bptr - buffer);
}

// The stereo sweep: joint stereo conversion (stored back), limit check and checksum together.
template <bool Joint, bool Checked>
uint32_t check_stereo(int32_t *buffer, uint32_t count, Limit limit, uint32_t &crc)
{
    uint32_t c = crc;
    int32_t *bptr = buffer;
    for (const int32_t *const end = buffer + 2 * size_t{count}; bptr < end; bptr += 2) {
        uint32_t left = static_cast<uint32_t>(bptr[0]);
        uint32_t right = static_cast<uint32_t>(bptr[1]);
        if constexpr (Joint) {
            right -= static_cast<uint32_t>(bptr[0] >> 1);
            left += right;
            bptr[0] = static_cast<int32_t>(left);
            bptr[1] = static_cast<int32_t>(right);
        }
        if (Checked && (exceeds(left, limit) || exceeds(right, limit)))
            break;
        c = (c * 3 + left) * 3 + right;
    }
    crc = c;
    return static_cast<uint32_t>((bptr - buffer) / 2);
}

template <bool Checked>
uint32_t sweep_plain(int32_t *buffer, uint32_t count, uint32_t flags, Limit limit, uint32_t &crc)
{
    if (flags & MONO_FLAG)
        return check_mono<Checked>(buffer, count, limit, crc);
    if (flags & JOINT_STEREO)
        return check_stereo<true, Checked>(buffer, count, limit, crc);
    return check_stereo<false, Checked>(buffer, count, limit, crc);
}

#if defined(__SSE2__)

// The checksum over n values, c = c x 3 + value for each, is c x 3^n plus the sum of each value
// times 3 to the number of values after it: products that do not wait on each other, unlike
// the chain of the plain sweep. The values are taken in tiles of at most CRC_TILE.
constexpr uint32_t CRC_TILE = 256;

// powers[i] = 3^(CRC_TILE - i) (mod 2^32), and a last entry that only fills a vector load.
struct CrcPowers {
    uint32_t powers[CRC_TILE + 2];
};

constexpr CrcPowers make_crc_powers()
{
    CrcPowers table{};
    uint32_t power = 1;
    for (uint32_t i = CRC_TILE + 1; i-- > 0; power *= 3)
        table.powers[i] = power;
    return table;
}

constexpr CrcPowers crc_powers = make_crc_powers();
static_assert(crc_powers.powers[CRC_TILE] == 1 && crc_powers.powers[CRC_TILE - 2] == 9);

// The weight of each of the n values of a tile in its checksum, 3^(n - 1 - k) for value k.
inline const uint32_t *crc_weights(uint32_t n)
{
    return crc_powers.powers + CRC_TILE - n + 1;
}

// The values of a tile from k on, after its vectors: the last frame of an odd count, or the last
// values of a mono tile. Their checksum terms go into sum; exceeded is set by a value over the
// limit.
template <bool Joint, bool Checked, bool Stereo>
void sweep_tail(int32_t *values, uint32_t k, uint32_t n, Limit limit, uint32_t &sum, bool &exceeded)
{
    const uint32_t *const weights = crc_weights(n);
    for (; k < n; k += Stereo ? 2 : 1) {
        uint32_t left = static_cast<uint32_t>(values[k]);
        if constexpr (Stereo) {
            uint32_t right = static_cast<uint32_t>(values[k + 1]);
            if constexpr (Joint) {
                right -= static_cast<uint32_t>(values[k] >> 1);
                left += right;
                values[k] = static_cast<int32_t>(left);
                values[k + 1] = static_cast<int32_t>(right);
            }
            exceeded = exceeded || (Checked && exceeds(right, limit));
            sum += weights[k + 1] * right;
        }
        exceeded = exceeded || (Checked && exceeds(left, limit));
        sum += weights[k] * left;
    }
}

// Ends a tile of n values: its checksum is folded in only when no value is over the limit.
inline bool end_tile(uint32_t n, uint32_t sum, bool exceeded, uint32_t &crc)
{
    if (!exceeded)
        crc = crc_powers.powers[CRC_TILE - n] * crc + sum;
    return exceeded;
}

// Joint stereo on two frames, left and right in alternate lanes: right -= left >> 1, then
// left += right.
inline __m128i undo_joint_stereo(__m128i v)
{
    v = _mm_sub_epi32(v, _mm_slli_epi64(_mm_srai_epi32(v, 1), 32));
    return _mm_add_epi32(v, _mm_srli_epi64(v, 32));
}

// One tile of n values (n even for stereo, n <= CRC_TILE), four at a time. The products of the
// checksum are taken in 64-bit lanes of even and odd values, whose low 32 bits sum to the
// checksum's terms. Returns whether a value is over the limit.
template <bool Joint, bool Checked, bool Stereo>
bool sweep_tile_sse2(int32_t *values, uint32_t n, Limit limit, uint32_t &crc)
{
    const uint32_t *const weights = crc_weights(n);
    // Signed compares: (value + offset) ^ 2^31 > span ^ 2^31.
    const __m128i bias = _mm_set1_epi32(static_cast<int32_t>(limit.offset + 0x80000000u));
    const __m128i bound = _mm_set1_epi32(static_cast<int32_t>(limit.span ^ 0x80000000u));
    __m128i even = _mm_setzero_si128();
    __m128i odd = _mm_setzero_si128();
    __m128i over = _mm_setzero_si128();
    uint32_t k = 0;
    for (; n - k >= 4; k += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(values + k));
        if constexpr (Joint) {
            v = undo_joint_stereo(v);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(values + k), v);
        }
        if constexpr (Checked)
            over = _mm_or_si128(over, _mm_cmpgt_epi32(_mm_add_epi32(v, bias), bound));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(weights + k));
        const __m128i w_next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(weights + k + 1));
        even = _mm_add_epi64(even, _mm_mul_epu32(v, w));
        odd = _mm_add_epi64(odd, _mm_mul_epu32(_mm_srli_epi64(v, 32), w_next));
    }
    bool exceeded = Checked && _mm_movemask_epi8(over) != 0;
    const __m128i sums = _mm_add_epi64(even, odd);
    uint32_t sum =
        static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(sums, _mm_unpackhi_epi64(sums, sums))));
    sweep_tail<Joint, Checked, Stereo>(values, k, n, limit, sum, exceeded);
    return end_tile(n, sum, exceeded, crc);
}

// The same eight values at a time, with the products' low 32 bits taken directly.
template <bool Joint, bool Checked, bool Stereo>
__attribute__((target("avx2"))) bool sweep_tile_avx2(int32_t *values, uint32_t n, Limit limit, uint32_t &crc)
{
    const uint32_t *const weights = crc_weights(n);
    const __m256i bias = _mm256_set1_epi32(static_cast<int32_t>(limit.offset + 0x80000000u));
    const __m256i bound = _mm256_set1_epi32(static_cast<int32_t>(limit.span ^ 0x80000000u));
    __m256i sums = _mm256_setzero_si256();
    __m256i over = _mm256_setzero_si256();
    uint32_t k = 0;
    for (; n - k >= 8; k += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(values + k));
        if constexpr (Joint) {
            v = _mm256_sub_epi32(v, _mm256_slli_epi64(_mm256_srai_epi32(v, 1), 32));
            v = _mm256_add_epi32(v, _mm256_srli_epi64(v, 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(values + k), v);
        }
        if constexpr (Checked)
            over = _mm256_or_si256(over, _mm256_cmpgt_epi32(_mm256_add_epi32(v, bias), bound));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(weights + k));
        sums = _mm256_add_epi32(sums, _mm256_mullo_epi32(v, w));
    }
    bool exceeded = Checked && !_mm256_testz_si256(over, over);
    __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    half = _mm_add_epi32(half, _mm_unpackhi_epi64(half, half));
    uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(half, _mm_srli_epi64(half, 32))));
    // The compiler leaves the upper halves dirty here, which slows the SSE code that runs next.
    _mm256_zeroupper();
    sweep_tail<Joint, Checked, Stereo>(values, k, n, limit, sum, exceeded);
    return end_tile(n, sum, exceeded, crc);
}

// Tile by tile; a tile with a value over the limit is swept again a frame at a time, without
// joint stereo, which its values have already had, to find the frame and the checksum before it.
template <bool Avx2, bool Joint, bool Checked, bool Stereo>
uint32_t sweep_tiles(int32_t *buffer, uint32_t count, Limit limit, uint32_t &crc)
{
    constexpr uint32_t channels = Stereo ? 2 : 1;
    constexpr uint32_t tile_frames = CRC_TILE / channels;
    for (uint32_t done = 0; done < count;) {
        const uint32_t frames = count - done < tile_frames ? count - done : tile_frames;
        int32_t *const values = buffer + size_t{done} * channels;
        const bool exceeded =
            Avx2 ? sweep_tile_avx2<Joint, Checked, Stereo>(values, frames * channels, limit, crc)
                 : sweep_tile_sse2<Joint, Checked, Stereo>(values, frames * channels, limit, crc);
        if (exceeded)
            return done + (Stereo ? check_stereo<false, true>(values, frames, limit, crc)
                                  : check_mono<true>(values, frames, limit, crc));
        done += frames;
    }
    return count;
}

template <bool Avx2, bool Checked>
uint32_t sweep_vector(int32_t *buffer, uint32_t count, uint32_t flags, Limit limit, uint32_t &crc)
{
    if (flags & MONO_FLAG)
        return sweep_tiles<Avx2, false, Checked, false>(buffer, count, limit, crc);
    if (flags & JOINT_STEREO)
        return sweep_tiles<Avx2, true, Checked, true>(buffer, count, limit, crc);
    return sweep_tiles<Avx2, false, Checked, true>(buffer, count, limit, crc);
}

template <bool Avx2>
uint32_t sweep_samples_vector(int32_t *buffer, uint32_t count, uint32_t flags, uint64_t limit, uint32_t *crc)
{
    return limit < LIMIT_PASSES_ALL ? sweep_vector<Avx2, true>(buffer, count, flags, range_of(limit), *crc)
                                    : sweep_vector<Avx2, false>(buffer, count, flags, range_of(limit), *crc);
}

bool has_sse2()
{
    return true;
}

#endif

uint32_t sweep_samples_plain(int32_t *buffer, uint32_t count, uint32_t flags, uint64_t limit, uint32_t *crc)
{
    return limit < LIMIT_PASSES_ALL ? sweep_plain<true>(buffer, count, flags, range_of(limit), *crc)
                                    : sweep_plain<false>(buffer, count, flags, range_of(limit), *crc);
}

} // namespace

#if defined(__SSE2__)
const SweepVariant sweep_variants[SWEEP_VARIANT_COUNT] = {
    {"plain", runs_everywhere, sweep_samples_plain},
    {"sse2", has_sse2, sweep_samples_vector<false>},
    {"avx2", processor_has_avx2, sweep_samples_vector<true>},
};
#else
const SweepVariant sweep_variants[SWEEP_VARIANT_COUNT] = {{"plain", runs_everywhere, sweep_samples_plain}};
#endif

uint32_t sweep_samples(int32_t *buffer, uint32_t count, uint32_t flags, uint64_t limit, uint32_t *crc)
{
    static const SweepVariant *const chosen = choose_variant(sweep_variants, nullptr);
    return chosen->sweep(buffer, count, flags, limit, crc);
}

namespace {

// The magnitude limit of the current block's values.
uint64_t block_limit(uint32_t flags)
{
    // MAG is the bit count of the largest magnitude the encoder saw in the block, so every sound
    // value lies within 2^MAG; the 2 above it is slack, since an encoder may count a negative
    // value by its one's complement (-2^MAG as 2^MAG - 1), and a hybrid block's values are
    // rebuilt from magnitudes sent only to within the error limit, which the passes can carry
    // past the original's, so its limit is doubled. The check is a guard against damaged data,
    // which soon leaves any such range, loose enough not to trip on a sound block.
    const unsigned mag = (flags & MAG_MASK) >> MAG_LSB;
    const uint64_t limit = (uint64_t{1} << mag) + 2;
    return flags & HYBRID_FLAG ? limit * 2 : limit;
}

// The frames that a call may unpack: count, cut at the block's end.
uint32_t frames_in_block(const WavpackStream *wps, uint32_t count)
{
    const uint32_t block_end = wps->header.block_index + wps->header.block_samples;
    return block_end < count + wps->sample_index ? block_end - wps->sample_index : count;
}

// The decorrelation passes over count frames of residuals.
void decorrelate(WavpackStream *wps, uint32_t channels, int32_t *buffer, uint32_t count)
{
    const int32_t frames = static_cast<int32_t>(count);
    if (channels == 1)
        decorr_mono_passes(wps->decorr_passes, wps->num_terms, buffer, frames);
    else
        decorr_stereo_passes(wps->decorr_passes, wps->num_terms, buffer, frames);
}

// Residuals and passes over count frames; returns the frames the residuals were decoded for.
uint32_t decode_frames(WavpackStream *wps, uint32_t channels, int32_t *buffer, uint32_t count)
{
    const uint32_t decoded = static_cast<uint32_t>(
        get_words(wps, static_cast<int>(channels), static_cast<int32_t>(count), buffer));
    decorrelate(wps, channels, buffer, count);
    return decoded;
}

// The output fixups of count frames that passed the checks, or of a muted call's zeros.
void finish_frames(WavpackStream *wps, int32_t *buffer, uint32_t count, uint32_t channels)
{
    fixup_block_samples(wps, buffer, count);
    if (wps->header.flags & FLOAT_DATA)
        float_normalize(buffer, static_cast<int32_t>(count * channels), 127 - wps->float_norm_exp);
}

// A muted block keeps no working state: nothing reads it before the next block's setup, which
// sets it anew, and so every way of decoding the block leaves the same context behind.
void mute_block(WavpackStream *wps)
{
    wps->mute_error = 1;
    wps->wvbits = {};
    std::memset(wps->decorr_passes, 0, sizeof wps->decorr_passes);
    wps->entropy = {};
}

// Whether a run of calls over frames frames in all leaves every working weight within 16 bits,
// so that the cut of the weights to their low 16 bits at the end of each call and at frame
// STEREO_CONT_START of a long stereo call changes nothing (see reachable_weight).
bool weights_stay_16_bit(const WavpackStream *wps, uint32_t frames)
{
    return reachable_weight(wps->decorr_passes, wps->num_terms, frames) <= INT16_MAX;
}

// Whether the passes give the same frames however calls split them. A stereo call continues each
// pass from frame STEREO_CONT_START with its sources read from the buffer, which for a cleared
// pass (term 0, left by a block without terms but maybe given weights) is the value itself,
// while over a call's first frames the pass reads its history: there the frames depend on where
// each call starts.
bool passes_split_alike(const WavpackStream *wps)
{
    if (wps->header.flags & MONO_FLAG)
        return true;
    for (int i = 0; i < wps->num_terms; ++i)
        if (wps->decorr_passes[i].term == 0)
            return false;
    return true;
}

// The end of the call that frame lies in, for calls of unit frames after a first one of
// first_unit, within count.
uint32_t call_end(uint32_t frame, uint32_t first_unit, uint32_t unit, uint32_t count)
{
    const uint32_t end =
        frame < first_unit ? first_unit : first_unit + ((frame - first_unit) / unit + 1) * unit;
    return end < count ? end : count;
}

uint32_t call_start(uint32_t frame, uint32_t first_unit, uint32_t unit)
{
    return frame < first_unit ? 0 : first_unit + (frame - first_unit) / unit * unit;
}

// The window a run's later calls refill from: it reads no input, and its ones soon end the
// residual decoder on an invalid code.
unsigned char no_input[16];

void refill_from_no_input(bs *reader)
{
    std::memset(no_input, 0xFF, sizeof no_input);
    reader->buf_start = no_input;
    reader->buf_end = no_input + sizeof no_input;
    reader->cursor = no_input;
}

// A run of calls whose residuals may be decoded ahead of their checks: frames [start, end),
// the residuals decoded for the frames before decoded (end where none failed).
struct ResidualRun {
    uint32_t end;
    uint32_t decoded;
};

// The bitstream's bytes the reader has not loaded: those left in its window, and all of them.
size_t window_unread(const bs &reader)
{
    return static_cast<size_t>(reader.buf_end - reader.cursor - 1);
}

size_t bitstream_unread(const bs &reader)
{
    return reader.file_bytes_left + window_unread(reader);
}

// Whether the window is expected to last the next call: a call takes about as many bytes as
// the one before it. A call that takes more is undone; one that would have fitted ends its run
// early. Either only costs time.
bool window_may_last(const bs &reader, size_t last_call_bytes)
{
    return window_unread(reader) >= last_call_bytes + 16;
}

// The residuals of the calls from frame start on, one call at a time, the run going on only as
// far as the input read matches the calls one by one. Its first call may read the input: each
// call before it has passed its checks, so it would be decoded alone too. A later one may use
// only what the reader's window already holds, as the input beyond would be read alone only
// once the calls before it had passed theirs. The run ends before a later call that the window
// is not expected to last; one that needs more all the same is undone, and starts the next run.
// A run also ends after a call whose residuals fail.
ResidualRun decode_residual_run(WavpackStream *wps, uint32_t channels, int32_t *buffer, uint32_t start,
                                uint32_t count, uint32_t first_unit, uint32_t unit)
{
    void (*const refill)(bs *) = wps->wvbits.refill;
    ResidualRun run{start, start};
    size_t last_call_bytes = 0;
    while (run.end < count) {
        const bs reader = wps->wvbits;
        if (run.end > start && !window_may_last(reader, last_call_bytes))
            break;
        const EntropyState entropy = wps->entropy;
        const uint32_t end = call_end(run.end, first_unit, unit, count);
        const uint32_t frames = end - run.end;
        const uint32_t decoded =
            static_cast<uint32_t>(get_words(wps, static_cast<int>(channels), static_cast<int32_t>(frames),
                                            buffer + size_t{run.end} * channels));
        if (wps->wvbits.buf_start == no_input) {
            wps->wvbits = reader;
            wps->entropy = entropy;
            break;
        }
        last_call_bytes = bitstream_unread(reader) - bitstream_unread(wps->wvbits);
        run.decoded = run.end + decoded;
        run.end = end;
        if (decoded != frames)
            break;
        wps->wvbits.refill = refill_from_no_input;
    }
    wps->wvbits.refill = refill;
    return run;
}

} // namespace

uint32_t unpack_samples(WavpackContext *wpc, int32_t *buffer, uint32_t count)
{
    WavpackStream *wps = &wpc->stream;
    const uint32_t flags = wps->header.flags;
    const uint32_t channels = flags & MONO_FLAG ? 1 : 2;
    count = frames_in_block(wps, count);

    const size_t values = size_t{count} * channels;
    if (wps->mute_error) {
        std::memset(buffer, 0, values * sizeof(*buffer));
        wps->sample_index += count;
        return count;
    }

    uint32_t crc = wps->crc;
    const uint32_t decoded = decode_frames(wps, channels, buffer, count);
    const uint32_t checked = sweep_samples(buffer, count, flags, block_limit(flags), &crc);

    if (decoded != count || checked != count) {
        std::memset(buffer, 0, values * sizeof(*buffer));
        mute_block(wps);
    }

    finish_frames(wps, buffer, count, channels);
    wps->sample_index += count;
    wps->crc = crc;
    return count;
}

// One decode over all the calls where it gives what they give: the residual decoder and the
// checksum run on from call to call anyway, the passes do too while no weight leaves 16 bits,
// and what a failure mutes follows from the call it falls in: that call's output becomes the
// fixups of zeros, the later ones plain zeros, and the checksum stops where that call's would.
// The residuals are decoded in runs that read no more of the input than the calls would, each
// run's passes and checks done before the next run reads on.
uint32_t unpack_calls(WavpackContext *wpc, int32_t *buffer, uint32_t count, uint32_t first_unit,
                      uint32_t unit)
{
    WavpackStream *wps = &wpc->stream;
    const uint32_t flags = wps->header.flags;
    const uint32_t channels = flags & MONO_FLAG ? 1 : 2;
    count = frames_in_block(wps, count);

    if (count <= first_unit || wps->mute_error || !weights_stay_16_bit(wps, count) ||
        !passes_split_alike(wps)) {
        for (uint32_t done = 0, n = first_unit; done < count; done += n, n = unit)
            unpack_samples(wpc, buffer + size_t{done} * channels, count - done < n ? count - done : n);
        return count;
    }

    const uint64_t limit = block_limit(flags);
    uint32_t crc = wps->crc;
    for (uint32_t done = 0; done < count;) {
        const ResidualRun run = decode_residual_run(wps, channels, buffer, done, count, first_unit, unit);
        int32_t *const frames = buffer + size_t{done} * channels;
        decorrelate(wps, channels, frames, run.end - done);
        const uint32_t checked = done + sweep_samples(frames, run.end - done, flags, limit, &crc);
        if (run.decoded == run.end && checked == run.end) {
            finish_frames(wps, frames, run.end - done, channels);
            done = run.end;
            continue;
        }
        const uint32_t failed = checked < run.decoded ? checked : run.decoded;
        const uint32_t start = call_start(failed, first_unit, unit);
        const uint32_t end = call_end(failed, first_unit, unit, count);
        finish_frames(wps, frames, start - done, channels);
        int32_t *const muted = buffer + size_t{start} * channels;
        std::memset(muted, 0, size_t{count - start} * channels * sizeof(*buffer));
        finish_frames(wps, muted, end - start, channels);
        mute_block(wps);
        break;
    }
    wps->sample_index += count;
    wps->crc = crc;
    return count;
}
