// The WavPack 4 decoding engine: its records, the functions it exports and the functions
// its source files share. Plain functions on plain records; nothing is allocated.
#pragma once

#include <cstdint>

class TalvernStream;

#define WAVPACK_API extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------
// Block header

struct WavpackHeader {
    char ckID[4];
    uint32_t ckSize;
    uint16_t version;
    uint8_t track_no;
    uint8_t index_no;
    uint32_t total_samples;
    uint32_t block_index;
    uint32_t block_samples;
    uint32_t flags;
    uint32_t crc;
};
static_assert(sizeof(WavpackHeader) == 32, "the header record mirrors the 32 stored bytes");

inline constexpr char WavpackHeaderFormat[] = "4LS2LLLLL";

inline constexpr uint16_t MIN_STREAM_VERS = 0x402;
inline constexpr uint16_t MAX_STREAM_VERS = 0x40F;

inline constexpr uint32_t BYTES_STORED = 0x3;
inline constexpr uint32_t MONO_FLAG = 0x4;
inline constexpr uint32_t HYBRID_FLAG = 0x8;
inline constexpr uint32_t JOINT_STEREO = 0x10;
inline constexpr uint32_t CROSS_DECORR = 0x20;
inline constexpr uint32_t HYBRID_SHAPE = 0x40;
inline constexpr uint32_t FLOAT_DATA = 0x80;
inline constexpr uint32_t INT32_DATA = 0x100;
inline constexpr uint32_t HYBRID_BITRATE = 0x200;
inline constexpr uint32_t HYBRID_BALANCE = 0x400;
inline constexpr uint32_t INITIAL_BLOCK = 0x800;
inline constexpr uint32_t FINAL_BLOCK = 0x1000;
inline constexpr int SHIFT_LSB = 13;
inline constexpr uint32_t SHIFT_MASK = 0x1Fu << SHIFT_LSB;
inline constexpr int MAG_LSB = 18;
inline constexpr uint32_t MAG_MASK = 0x1Fu << MAG_LSB;
inline constexpr int SRATE_LSB = 23;
inline constexpr uint32_t SRATE_MASK = 0xFu << SRATE_LSB;
inline constexpr uint32_t UNKNOWN_FLAGS = 0xC0000000;

// ---------------------------------------------------------------------------------------
// Metadata sub-block ids

inline constexpr uint8_t ID_OPTIONAL_DATA = 0x20;
inline constexpr uint8_t ID_ODD_SIZE = 0x40;
inline constexpr uint8_t ID_LARGE = 0x80;

inline constexpr uint8_t ID_DUMMY = 0x0;
inline constexpr uint8_t ID_DECORR_TERMS = 0x2;
inline constexpr uint8_t ID_DECORR_WEIGHTS = 0x3;
inline constexpr uint8_t ID_DECORR_SAMPLES = 0x4;
inline constexpr uint8_t ID_ENTROPY_VARS = 0x5;
inline constexpr uint8_t ID_HYBRID_PROFILE = 0x6;
inline constexpr uint8_t ID_SHAPING_WEIGHTS = 0x7;
inline constexpr uint8_t ID_FLOAT_INFO = 0x8;
inline constexpr uint8_t ID_INT32_INFO = 0x9;
inline constexpr uint8_t ID_WV_BITSTREAM = 0xA;
inline constexpr uint8_t ID_WVC_BITSTREAM = 0xB;
inline constexpr uint8_t ID_WVX_BITSTREAM = 0xC;
inline constexpr uint8_t ID_CHANNEL_INFO = 0xD;
inline constexpr uint8_t ID_CONFIG_BLOCK = 0x25;

// float_flags bits
inline constexpr uint8_t FLOAT_SHIFT_ONES = 0x1;
inline constexpr uint8_t FLOAT_SHIFT_SAME = 0x2;
inline constexpr uint8_t FLOAT_SHIFT_SENT = 0x4;
inline constexpr uint8_t FLOAT_ZEROS_SENT = 0x8;
inline constexpr uint8_t FLOAT_NEG_ZEROS = 0x10;
inline constexpr uint8_t FLOAT_EXCEPTIONS = 0x20;

// config.flags bits above the header's low byte
inline constexpr uint32_t CONFIG_HYBRID_FLAG = 0x8;
inline constexpr uint32_t CONFIG_FLOAT_DATA = 0x80;
inline constexpr uint32_t CONFIG_FAST_FLAG = 0x200;
inline constexpr uint32_t CONFIG_HIGH_FLAG = 0x800;
inline constexpr uint32_t CONFIG_LOSSY_MODE = 0x1000000;

// WavpackGetMode bits
inline constexpr int MODE_LOSSLESS = 0x2;
inline constexpr int MODE_HYBRID = 0x4;
inline constexpr int MODE_FLOAT = 0x8;
inline constexpr int MODE_HIGH = 0x20;
inline constexpr int MODE_FAST = 0x40;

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
inline constexpr int ERROR_MESSAGE_SIZE = 80;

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
    // A header search of delivery failed (end of data, or more than 1 MiB without a header):
    // delivery has ended, and no later call reads on.
    int32_t delivery_ended;
};

// One metadata sub-block while it is dispatched.
struct WavpackMetadata {
    int32_t byte_length;
    unsigned char *data;
    uint8_t id;
};

// The engine's three failure texts.
inline constexpr char MSG_NOT_COMPATIBLE[] = "not compatible with this version of WavPack file!";
inline constexpr char MSG_INVALID_METADATA[] = "invalid metadata!";
inline constexpr char MSG_INVALID_FILE[] = "invalid WavPack file!";

// ---------------------------------------------------------------------------------------
// Exported functions (C linkage, plain names)

// Clears the one decoder context, reads up to the first block with audio and sets it up.
// Returns the context, or null with a message copied into error (at least 80 bytes).
WAVPACK_API WavpackContext *WavpackOpenFileInput(TalvernStream *infile, char *error);

// Queries; each accepts a null context and then answers a fixed default.
WAVPACK_API int WavpackGetMode(WavpackContext *wpc);
WAVPACK_API uint32_t WavpackGetNumSamples(WavpackContext *wpc);
WAVPACK_API uint32_t WavpackGetSampleIndex(WavpackContext *wpc);
WAVPACK_API int WavpackGetNumErrors(WavpackContext *wpc);
WAVPACK_API int WavpackLossyBlocks(WavpackContext *wpc);
WAVPACK_API uint32_t WavpackGetSampleRate(WavpackContext *wpc);
WAVPACK_API int WavpackGetNumChannels(WavpackContext *wpc);
WAVPACK_API int WavpackGetBitsPerSample(WavpackContext *wpc);
WAVPACK_API int WavpackGetBytesPerSample(WavpackContext *wpc);
WAVPACK_API int WavpackGetReducedChannels(WavpackContext *wpc);

// Fills buffer with up to samples frames (frame width words each); returns the frames written.
WAVPACK_API uint32_t WavpackUnpackSamples(WavpackContext *wpc, int32_t *buffer, uint32_t samples);

WAVPACK_API void native_to_little_endian(void *data, const char *format);

// ---------------------------------------------------------------------------------------
// Internal functions, one group per source file

// open.cpp: how many opens of the context there have been; a binding made under an
// earlier count has been superseded.
uint32_t context_generation();

// header_search.cpp
void little_endian_to_native(void *data, const char *format);
uint32_t find_next_header(TalvernStream *infile, WavpackHeader *wphdr);

// bit_reader.cpp
void bs_open_read(bs *bs, unsigned char *buffer_start, unsigned char *buffer_end, TalvernStream *file,
                  uint32_t file_bytes);
void bs_refill(bs *bs);

// The bit-level operations, inline for the residual decoder.
inline unsigned char *bs_load_byte(bs *bs)
{
    if (++bs->cursor == bs->buf_end)
        bs->refill(bs);
    return bs->cursor;
}

inline uint32_t bs_read_bit(bs *bs)
{
    if (!bs->pending_bits) {
        bs->bit_buffer = *bs_load_byte(bs);
        bs->pending_bits = 8;
    }
    bs->pending_bits--;
    uint32_t bit = bs->bit_buffer & 1;
    bs->bit_buffer >>= 1;
    return bit;
}

inline uint32_t bs_read_bits(bs *bs, int n)
{
    uint64_t bits = bs->bit_buffer;
    while (bs->pending_bits < n) {
        bits |= uint64_t{*bs_load_byte(bs)} << bs->pending_bits;
        bs->pending_bits += 8;
    }
    uint32_t value = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
    bs->bit_buffer = static_cast<uint32_t>(bits >> n);
    bs->pending_bits -= n;
    return value;
}

inline uint32_t bs_peek_byte(bs *bs)
{
    if (bs->pending_bits < 8) {
        bs->bit_buffer |= uint32_t{*bs_load_byte(bs)} << bs->pending_bits;
        bs->pending_bits += 8;
    }
    return bs->bit_buffer & 0xFF;
}

inline void bs_skip_bits(bs *bs, int k)
{
    bs->pending_bits -= k;
    bs->bit_buffer >>= k;
}

// metadata.cpp
int unpack_init(WavpackContext *wpc);
int read_metadata_buff(WavpackContext *wpc, WavpackMetadata *wpmd);
int process_metadata(WavpackContext *wpc, WavpackMetadata *wpmd);
int init_wv_bitstream(WavpackContext *wpc, WavpackMetadata *wpmd);

// decorr_params.cpp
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

// log_exp.cpp
extern const uint8_t bit_length_table[256];
extern const uint8_t log2_fraction_table[256];
extern const uint8_t exp2_fraction_table[256];
extern const uint8_t trailing_ones_table[256];
int32_t exp2s(int32_t log);
int32_t approx_log2(uint32_t value);

// The number of significant bits of v, 0 to 32.
inline int bit_length(uint32_t v)
{
    if (v < 0x100)
        return bit_length_table[v];
    if (v < 0x10000)
        return bit_length_table[v >> 8] + 8;
    if (v < 0x1000000)
        return bit_length_table[v >> 16] + 16;
    return bit_length_table[v >> 24] + 24;
}

// residuals.cpp
int32_t get_words(WavpackStream *wps, int32_t channels, int32_t count, int32_t *buffer);
void refresh_error_limits(WavpackStream *wps);
uint32_t read_bounded_code(bs *bs, uint32_t maxcode);

// decorrelation.cpp
void decorr_pass_stereo(DecorrPass *dpp, int32_t *buffer, int32_t count);
void decorr_pass_stereo_cont(DecorrPass *dpp, int32_t *buffer, int32_t count);
void decorr_pass_mono(DecorrPass *dpp, int32_t *buffer, int32_t count);

// unpack.cpp
uint32_t unpack_samples(WavpackContext *wpc, int32_t *buffer, uint32_t count);

// fixups.cpp
void fixup_block_samples(WavpackStream *wps, int32_t *buffer, uint32_t frames);
void float_values(WavpackStream *wps, int32_t *values, int32_t count);
void float_normalize(int32_t *values, int32_t count, int delta_exp);

// delivery.cpp
int check_crc_error(WavpackContext *wpc);
