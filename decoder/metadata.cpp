// A block's metadata sub-blocks: reading each one, dispatching it to its parameter reader,
// and the per-block initialisation that walks them up to the block's bitstream.
#include <cstring>

#include "wavpack.h"

#include "TalvernStream.h"

namespace {

constexpr uint32_t HEADER_BYTES = sizeof(WavpackHeader);
// ckSize counts the block's bytes after its first 8.
constexpr uint32_t CKSIZE_OFFSET = 8;

// The payload and, for an odd length, its pad byte.
uint32_t padded_length(int32_t byte_length)
{
    return static_cast<uint32_t>(byte_length + 1) & ~1u;
}

bool read_byte(TalvernStream *infile, unsigned char *byte, uint64_t *taken)
{
    if (infile->ReadBytes(1, byte) != 1)
        return false;
    ++*taken;
    return true;
}

// read_metadata_buff, adding to taken every byte it takes from the input.
int read_sub_block(WavpackContext *wpc, WavpackMetadata *wpmd, uint64_t *taken)
{
    TalvernStream *infile = wpc->infile;
    unsigned char byte;

    wpmd->data = nullptr;
    if (!read_byte(infile, &wpmd->id, taken) || !read_byte(infile, &byte, taken))
        return 0;
    wpmd->byte_length = byte * 2;

    if (wpmd->id & ID_LARGE) {
        wpmd->id &= static_cast<uint8_t>(~ID_LARGE);
        if (!read_byte(infile, &byte, taken))
            return 0;
        wpmd->byte_length += byte << 9;
        if (!read_byte(infile, &byte, taken))
            return 0;
        wpmd->byte_length += byte << 17;
    }

    if (wpmd->id & ID_ODD_SIZE) {
        wpmd->id &= static_cast<uint8_t>(~ID_ODD_SIZE);
        wpmd->byte_length--;
    }

    // Larger payloads, and empty ones, stay in the input.
    if (wpmd->byte_length < 1 || wpmd->byte_length > READ_BUFFER_SIZE)
        return 1;

    uint32_t wanted = padded_length(wpmd->byte_length);
    unsigned long delivered = infile->ReadBytes(wanted, wpc->read_buffer);
    *taken += delivered < wanted ? delivered : wanted;
    if (delivered != wanted)
        return 0;
    wpmd->data = wpc->read_buffer;
    return 1;
}

void set_message(WavpackContext *wpc, const char *message)
{
    std::strcpy(wpc->error_message, message);
}

// Whether the block's int32 or float parameters, as they stand, show that its samples are
// not carried exactly.
bool is_lossy_block(const WavpackStream *wps)
{
    constexpr uint8_t FLOAT_LOSSY = FLOAT_EXCEPTIONS | FLOAT_ZEROS_SENT | FLOAT_SHIFT_SENT | FLOAT_SHIFT_SAME;
    uint32_t flags = wps->header.flags;
    return ((flags & INT32_DATA) && wps->int32_sent_bits) ||
           ((flags & FLOAT_DATA) && (wps->float_flags & FLOAT_LOSSY));
}

} // namespace

int read_metadata_buff(WavpackContext *wpc, WavpackMetadata *wpmd)
{
    uint64_t taken = 0;
    return read_sub_block(wpc, wpmd, &taken);
}

int process_metadata(WavpackContext *wpc, WavpackMetadata *wpmd)
{
    WavpackStream *wps = &wpc->stream;

    switch (wpmd->id) {
    case ID_DUMMY:
    case ID_SHAPING_WEIGHTS:
    case ID_WVC_BITSTREAM:
    case ID_WVX_BITSTREAM:
        return 1;
    case ID_DECORR_TERMS:
        return read_decorr_terms(wps, wpmd);
    case ID_DECORR_WEIGHTS:
        return read_decorr_weights(wps, wpmd);
    case ID_DECORR_SAMPLES:
        return read_decorr_samples(wps, wpmd);
    case ID_ENTROPY_VARS:
        return read_entropy_vars(wps, wpmd);
    case ID_HYBRID_PROFILE:
        return read_hybrid_profile(wps, wpmd);
    case ID_FLOAT_INFO:
        return read_float_info(wps, wpmd);
    case ID_INT32_INFO:
        return read_int32_info(wps, wpmd);
    case ID_WV_BITSTREAM:
        return init_wv_bitstream(wpc, wpmd);
    case ID_CHANNEL_INFO:
        return read_channel_info(wpc, wpmd);
    case ID_CONFIG_BLOCK:
        return read_config_info(wpc, wpmd);
    case ID_MD5_CHECKSUM:
        read_md5_checksum(wpc, wpmd);
        return 1;
    case ID_SAMPLE_RATE:
        read_sample_rate(wpc, wpmd);
        return 1;
    default:
        return (wpmd->id & ID_OPTIONAL_DATA) ? 1 : 0;
    }
}

// A bitstream in memory is read there; a larger one is streamed from the input through
// read_buffer, taking its pad byte too and nothing beyond.
int init_wv_bitstream(WavpackContext *wpc, WavpackMetadata *wpmd)
{
    bs *wvbits = &wpc->stream.wvbits;
    if (wpmd->data)
        bs_open_read(wvbits, wpmd->data, wpmd->data + wpmd->byte_length, nullptr, 0);
    else if (wpmd->byte_length)
        bs_open_read(wvbits, wpc->read_buffer, wpc->read_buffer + READ_BUFFER_SIZE, wpc->infile,
                     padded_length(wpmd->byte_length));
    return 1;
}

// Optional data: a payload of another size, or a rate of 0, is passed over like any
// optional sub-block a decoder does not know.
void read_sample_rate(WavpackContext *wpc, WavpackMetadata *wpmd)
{
    if (!wpmd->data || (wpmd->byte_length != 3 && wpmd->byte_length != 4))
        return;
    const unsigned char *rate = wpmd->data;
    const uint32_t value = rate[0] | uint32_t{rate[1]} << 8 | uint32_t{rate[2]} << 16;
    if (value)
        wpc->stored_sample_rate = value;
}

void read_md5_checksum(WavpackContext *wpc, WavpackMetadata *wpmd)
{
    if (!wpmd->data || wpmd->byte_length != MD5_SIZE)
        return;
    std::memcpy(wpc->md5_checksum, wpmd->data, MD5_SIZE);
    wpc->md5_read = 1;
}

// The walk ends at the bitstream sub-block, or at the block's end (ckSize + 8 bytes from its
// first byte): a block without a bitstream must not run on into the next block's header.
int unpack_init(WavpackContext *wpc)
{
    WavpackStream *wps = &wpc->stream;
    const WavpackHeader &header = wps->header;

    if (header.block_samples && header.block_index != 0xFFFFFFFF)
        wps->sample_index = header.block_index;
    wps->mute_error = 0;
    wps->crc = 0xFFFFFFFF;
    wps->wvbits = {};
    std::memset(wps->decorr_passes, 0, sizeof wps->decorr_passes);
    wps->entropy = {};

    const uint64_t block_end = uint64_t{header.ckSize} + CKSIZE_OFFSET;
    uint64_t taken = HEADER_BYTES;
    WavpackMetadata wpmd;
    while (taken < block_end && read_sub_block(wpc, &wpmd, &taken)) {
        if (!process_metadata(wpc, &wpmd)) {
            set_message(wpc, MSG_INVALID_METADATA);
            return 0;
        }
        if (wpmd.id == ID_WV_BITSTREAM)
            break;
    }

    if (!header.block_samples)
        return 1;
    if (!wps->wvbits.cursor) {
        set_message(wpc, MSG_INVALID_FILE);
        return 0;
    }
    if (is_lossy_block(wps))
        wpc->lossy_blocks = 1;
    return 1;
}
