// The WavPack 4 decoding engine: its records and the functions its source files share. Plain
// functions on plain records; nothing is allocated. What it exports is declared as hosts see it
// (wavpack_exports.h); the stored format and the log scale have headers of their own, which the
// stream writer shares.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log_exp.h"
#include "wavpack_exports.h"
#include "wavpack_format.h"

// ---------------------------------------------------------------------------------------
// State records

// Reader of the entropy-coded bitstream, over a payload in memory or streamed from the input.
struct bs {
    unsigned char *buf_start;
    unsigned char *buf_end;
    unsigned char *cursor;
    void (*refill)(bs *);
    uint32_t file_bytes_left;
    uint32_t bit_buffer;
    int32_t error;
    int32_t pending_bits;
    TalvernStream *file;
};

inline constexpr int MAX_NTERMS = 16;
inline constexpr int MAX_TERM = 8;

struct DecorrPass {
    int16_t term;
    int16_t delta;
    int16_t weight_A;
    int16_t weight_B;
    int32_t samples_A[MAX_TERM];
    int32_t samples_B[MAX_TERM];
};

struct EntropyState {
    int32_t bitrate_delta[2];
    uint32_t bitrate_acc[2];
    uint32_t median[3][2];
    uint32_t slow_level[2];
    uint32_t error_limit[2];
    uint32_t hold_one;
    uint32_t zero_run;
    int32_t hold_zero;
};

struct DecoderConfig {
    int32_t bits_per_sample;
    int32_t bytes_per_sample;
    uint32_t flags;
    int32_t num_channels;
    uint32_t sample_rate;
};

struct WavpackStream {
    WavpackHeader header;
    int32_t num_terms;
    int32_t mute_error;
    uint32_t sample_index;
    uint32_t crc;
    bs wvbits;
    uint8_t int32_sent_bits;
    uint8_t int32_zeros;
    uint8_t int32_ones;
    uint8_t int32_dups;
    uint8_t float_flags;
    uint8_t float_shift;
    uint8_t float_max_exp;
    uint8_t float_norm_exp;
    DecorrPass decorr_passes[MAX_NTERMS];
    EntropyState entropy;
};

inline constexpr int READ_BUFFER_SIZE = 1024;

struct WavpackContext {
    DecoderConfig config;
    WavpackStream stream;
    unsigned char read_buffer[READ_BUFFER_SIZE];
    char error_message[ERROR_MESSAGE_SIZE];
    TalvernStream *infile;
    uint32_t total_samples;
    uint32_t crc_errors;
    int32_t reduced_channels;
    int32_t lossy_blocks;
    // Words per delivered frame, fixed by the open: reduced_channels if not 0, else
    // config.num_channels as the open left it.
    int32_t frame_width;
    // The rate of the latest ID_SAMPLE_RATE sub-block, 0 while none gave one; the open takes
    // it for a first audio block whose SRATE is 15, so later blocks change nothing.
    uint32_t stored_sample_rate;
    // The MD5 of the original audio from the latest ID_MD5_CHECKSUM sub-block, valid when
    // md5_read is 1.
    unsigned char md5_checksum[MD5_SIZE];
    int32_t md5_read;
    // A header search of delivery failed (end of data, or more than 1 MiB without a header):
    // delivery has ended, and no later call reads on.
    int32_t delivery_ended;
    // The frames from sample_index up to the next block set up are lost and already counted in
    // crc_errors (as a block that failed its setup, or as a gap), so they are not counted again.
    int32_t lost_frames_counted;
    // Blocks with audio, first of their group, that began before the next frame to deliver and
    // were passed over (a stream joined to another, a block repeated).
    uint32_t blocks_passed_over;
};

// One metadata sub-block while it is dispatched.
struct WavpackMetadata {
    int32_t byte_length;
    unsigned char *data;
    uint8_t id;
};

// ---------------------------------------------------------------------------------------
// Internal functions, one group per source file

// open.cpp: how many opens of the context there have been; a binding made under an
// earlier count has been superseded.
uint32_t context_generation();

// header_search.cpp
void little_endian_to_native(void *data, const char *format);
uint32_t find_next_header(TalvernStream *infile, WavpackHeader *wphdr);

// bit_reader.cpp
void bs_open_read(bs *reader, unsigned char *buffer_start, unsigned char *buffer_end, TalvernStream *file,
                  uint32_t file_bytes);
void bs_refill(bs *reader);

// The bit-level operations, inline for the residual decoder.
inline unsigned char *bs_load_byte(bs *reader)
{
    if (++reader->cursor == reader->buf_end)
        reader->refill(reader);
    return reader->cursor;
}

inline uint32_t bs_read_bit(bs *reader)
{
    if (!reader->pending_bits) {
        reader->bit_buffer = *bs_load_byte(reader);
        reader->pending_bits = 8;
    }
    reader->pending_bits--;
    uint32_t bit = reader->bit_buffer & 1;
    reader->bit_buffer >>= 1;
    return bit;
}

inline uint32_t bs_read_bits(bs *reader, int n)
{
    uint64_t bits = reader->bit_buffer;
    while (reader->pending_bits < n) {
        bits |= uint64_t{*bs_load_byte(reader)} << reader->pending_bits;
        reader->pending_bits += 8;
    }
    uint32_t value = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
    reader->bit_buffer = static_cast<uint32_t>(bits >> n);
    reader->pending_bits -= n;
    return value;
}

inline uint32_t bs_peek_byte(bs *reader)
{
    if (reader->pending_bits < 8) {
        reader->bit_buffer |= uint32_t{*bs_load_byte(reader)} << reader->pending_bits;
        reader->pending_bits += 8;
    }
    return reader->bit_buffer & 0xFF;
}

inline void bs_skip_bits(bs *reader, int k)
{
    reader->pending_bits -= k;
    reader->bit_buffer >>= k;
}

// metadata.cpp
int unpack_init(WavpackContext *wpc);
int read_metadata_buff(WavpackContext *wpc, WavpackMetadata *wpmd);
int process_metadata(WavpackContext *wpc, WavpackMetadata *wpmd);
int init_wv_bitstream(WavpackContext *wpc, WavpackMetadata *wpmd);
void read_sample_rate(WavpackContext *wpc, WavpackMetadata *wpmd);
void read_md5_checksum(WavpackContext *wpc, WavpackMetadata *wpmd);

// decorrelation_params.cpp
int read_decorr_terms(WavpackStream *wps, WavpackMetadata *wpmd);
int read_decorr_weights(WavpackStream *wps, WavpackMetadata *wpmd);
int read_decorr_samples(WavpackStream *wps, WavpackMetadata *wpmd);
int restore_weight(signed char weight);

// entropy_params.cpp
int read_entropy_vars(WavpackStream *wps, WavpackMetadata *wpmd);
int read_hybrid_profile(WavpackStream *wps, WavpackMetadata *wpmd);
int read_int32_info(WavpackStream *wps, WavpackMetadata *wpmd);
int read_float_info(WavpackStream *wps, WavpackMetadata *wpmd);
int read_channel_info(WavpackContext *wpc, WavpackMetadata *wpmd);
int read_config_info(WavpackContext *wpc, WavpackMetadata *wpmd);

// log_exp.cpp: declared in log_exp.h

// residuals.cpp: get_words runs the variant in use (the best the processor has, or the one
// TALVERN_RESIDUALS names if it has that); each variant decodes the same.
int32_t get_words(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer);
int32_t get_words_scalar(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer);
// residuals_avx2.cpp: only for a processor with AVX2, BMI1, BMI2 and LZCNT.
int32_t get_words_avx2(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer);
struct ResidualVariant {
    const char *name;
    bool (*supported)();
    int32_t (*get_words)(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer);
};
inline constexpr int RESIDUAL_VARIANT_COUNT = 2;
extern const ResidualVariant residual_variants[RESIDUAL_VARIANT_COUNT];
const ResidualVariant *residual_variant();
// Makes variant, one the processor has, the one in use from the next call on.
void use_residual_variant(const ResidualVariant *variant);
void refresh_error_limits(WavpackStream *wps);
uint32_t read_bounded_code(bs *reader, uint32_t maxcode);

// decorrelation.cpp
void decorr_pass_stereo(DecorrPass *dpp, int32_t *buffer, int32_t count);
void decorr_pass_stereo_cont(DecorrPass *dpp, int32_t *buffer, int32_t count);
void decorr_pass_mono(DecorrPass *dpp, int32_t *buffer, int32_t count);
// The scalar variant, the plain passes: every pass of a call, one after the other; a stereo call
// of 16 frames or more runs each pass over 8 frames and continues over the rest. The reference of
// the other variants.
void decorr_stereo_passes_scalar(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
void decorr_mono_passes_scalar(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);

// decorrelation_sse41.cpp, decorrelation_avx2.cpp: the sse41 and avx2 variants, every pass
// fused over the call's frames, and in the AVX2 build the mono passes and the stereo passes of some
// lists as wavefronts of passes across the lanes of its registers; only for a processor with that
// instruction set.
void decorr_stereo_passes_sse41(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
void decorr_mono_passes_sse41(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
void decorr_stereo_passes_avx2(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
void decorr_mono_passes_avx2(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
// decorrelation_avx512.cpp: the avx512 variant, for AVX-512 F, BW, DQ and VL; the stereo passes
// as a wavefront of passes across the lanes of one or two registers, the mono passes as one
// across the lanes of one register, and the calls neither takes as the other builds run them.
void decorr_stereo_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
void decorr_mono_passes_avx512(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);

// The supported() of the variants' tables below: a variant every processor runs, and one for AVX2
// (decorrelation_dispatch.cpp).
inline bool runs_everywhere()
{
    return true;
}
bool processor_has_avx2();

// The variant of a table of variants (plainest first, the first one every processor has) that
// this process runs: the one the environment variable `variable` names (if not null) when the
// processor has it, else the last one the processor has.
template <typename Variant, int N>
const Variant *choose_variant(const Variant (&variants)[N], const char *variable)
{
    const char *wanted = variable ? std::getenv(variable) : nullptr;
    const Variant *best = &variants[0];
    for (const Variant &variant : variants) {
        if (!variant.supported())
            continue;
        if (wanted && std::strcmp(wanted, variant.name) == 0)
            return &variant;
        best = &variant;
    }
    return best;
}

// decorrelation_dispatch.cpp: the variants, plainest first, and the one in use (the best the
// processor has, or the one TALVERN_DECORR names if it has that).
struct DecorrVariant {
    const char *name;
    bool (*supported)();
    void (*stereo)(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
    void (*mono)(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
};
inline constexpr int DECORR_VARIANT_COUNT = 4;
extern const DecorrVariant decorr_variants[DECORR_VARIANT_COUNT];
const DecorrVariant *decorr_variant();
// Makes variant, one the processor has, the one in use from the next call on.
void use_decorr_variant(const DecorrVariant *variant);
void decorr_stereo_passes(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);
void decorr_mono_passes(DecorrPass *passes, int32_t num_terms, int32_t *buffer, int32_t count);

// unpack.cpp
uint32_t unpack_samples(WavpackContext *wpc, int32_t *buffer, uint32_t count);
// What unpack_samples calls over count frames give, the first call for first_unit frames and the
// rest for unit frames each (the last for what is left, as the block's end cuts count); one
// decode over all of them wherever that gives the same.
uint32_t unpack_calls(WavpackContext *wpc, int32_t *buffer, uint32_t count, uint32_t first_unit,
                      uint32_t unit);
// The sweep over the values of count frames once the passes are undone: joint stereo undone in
// place (JOINT_STEREO in flags), each value checked against the magnitude limit (no check for a
// limit of 2^31 or more) and folded into the checksum, frame by frame. Returns the frames before
// the first one with a value over the limit, or count; the checksum covers those frames only,
// and the values from that frame on are left undefined (the caller silences them). Runs the
// last of sweep_variants that the processor has.
uint32_t sweep_samples(int32_t *buffer, uint32_t count, uint32_t flags, uint64_t limit, uint32_t *crc);
// The ways of the sweep: "plain" a frame at a time, the reference, then on x86-64 "sse2" and
// "avx2", a vector of values at a time.
struct SweepVariant {
    const char *name;
    bool (*supported)();
    uint32_t (*sweep)(int32_t *buffer, uint32_t count, uint32_t flags, uint64_t limit, uint32_t *crc);
};
#if defined(__SSE2__)
inline constexpr int SWEEP_VARIANT_COUNT = 3;
#else
inline constexpr int SWEEP_VARIANT_COUNT = 1;
#endif
extern const SweepVariant sweep_variants[SWEEP_VARIANT_COUNT];

// fixups.cpp
void fixup_block_samples(WavpackStream *wps, int32_t *buffer, uint32_t frames);
// A hybrid block's clipping: each of n values limited to [lowest, highest], then shifted left by
// shift (0 to 31). "plain" a value at a time, the reference, then on x86-64 "avx2", eight at a
// time; fixup_block_samples runs the last that the processor has.
void clip_values_plain(int32_t *buffer, uint32_t n, int32_t lowest, int32_t highest, unsigned shift);
struct ClipVariant {
    const char *name;
    bool (*supported)();
    void (*clip)(int32_t *buffer, uint32_t n, int32_t lowest, int32_t highest, unsigned shift);
};
#if defined(__x86_64__)
inline constexpr int CLIP_VARIANT_COUNT = 2;
#else
inline constexpr int CLIP_VARIANT_COUNT = 1;
#endif
extern const ClipVariant clip_variants[CLIP_VARIANT_COUNT];
void float_values(WavpackStream *wps, int32_t *values, int32_t count);
void float_normalize(int32_t *values, int32_t count, int delta_exp);

// delivery.cpp
int check_crc_error(WavpackContext *wpc);
// What up to requests calls of WavpackUnpackSamples for samples frames each write, one after
// another, up to the first that writes fewer: the same frames and errors, and the context left as
// those calls leave it, in fewer and longer unpacking calls. Returns the frames written.
uint32_t WavpackUnpackRequests(WavpackContext *wpc, int32_t *buffer, uint32_t samples, uint32_t requests);
