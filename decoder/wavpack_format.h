// The WavPack 4 format as stored: the block header, its flag bits, the metadata sub-block ids
// and the bits of their payloads. Shared by the engine and the stream writer, which read the
// rest of the format each on their own.
#pragma once

#include <cstdint>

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

// The rates of SRATE 0 to 14; SRATE 15 stands for a rate not in the table.
inline constexpr uint32_t sample_rates[15] = {6000,  8000,  9600,  11025, 12000, 16000, 22050, 24000,
                                              32000, 44100, 48000, 64000, 88200, 96000, 192000};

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
inline constexpr uint8_t ID_MD5_CHECKSUM = 0x26;
inline constexpr uint8_t ID_SAMPLE_RATE = 0x27;

// The payload of ID_MD5_CHECKSUM: the MD5 of the original audio.
inline constexpr int MD5_SIZE = 16;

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
