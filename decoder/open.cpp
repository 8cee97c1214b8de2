// The one decoder context of the process, the stream open and the decoder's queries.
#include <cstring>
#include <iterator>

#include "wavpack.h"

namespace {

// Each successful open returns this object's address, so a pointer kept from an earlier open shows
// the newer stream's state.
WavpackContext context;
// Goes up on every open, failed ones included, so a changed value means the context has been reset
// since.
uint32_t generation;

constexpr uint32_t NO_VALUE = 0xFFFFFFFF;
// SRATE 15: the rate is stored in a sub-block; without one, this.
constexpr uint32_t UNLISTED_RATE = 44100;

WavpackContext *fail_open(char *error, const char *message)
{
    std::strcpy(error, message);
    return nullptr;
}

bool is_compatible(const WavpackHeader *header)
{
    return !(header->flags & UNKNOWN_FLAGS) && header->version >= MIN_STREAM_VERS &&
           header->version <= MAX_STREAM_VERS;
}

// The stream's format, from the header of its first block with audio.
void set_config(WavpackContext *wpc)
{
    DecoderConfig *config = &wpc->config;
    uint32_t flags = wpc->stream.header.flags;
    uint32_t srate = (flags & SRATE_MASK) >> SRATE_LSB;
    int32_t channels = (flags & MONO_FLAG) ? 1 : 2;

    // Bits 8 to 31 were put there by read_config_info during unpack_init, so this must run after
    // it; only the low byte comes from the header.
    config->flags = (config->flags & ~0xFFu) | (flags & 0xFF);
    // The stored size is one less than the bytes: 2 means 3 bytes, and with a shift of 4 the
    // sample has 3 * 8 - 4 = 20 bits.
    config->bytes_per_sample = static_cast<int32_t>(flags & BYTES_STORED) + 1;
    config->bits_per_sample =
        config->bytes_per_sample * 8 - static_cast<int32_t>((flags & SHIFT_MASK) >> SHIFT_LSB);
    if (srate < std::size(sample_rates))
        config->sample_rate = sample_rates[srate];
    else
        config->sample_rate = wpc->stored_sample_rate ? wpc->stored_sample_rate : UNLISTED_RATE;
    // A count already read from a channel sub-block wins over the header's mono flag.
    if (!config->num_channels)
        config->num_channels = channels;
    // A first block that is not the last of its group is all that is decoded of each group.
    wpc->reduced_channels = (flags & FINAL_BLOCK) ? 0 : channels;
    // Values per frame in the caller's buffer. With 6 channels and a stereo first block that is
    // not final, the width is 2; delivery writes silence for blocks of another width.
    wpc->frame_width = wpc->reduced_channels ? wpc->reduced_channels : config->num_channels;
}

} // namespace

uint32_t context_generation()
{
    return generation;
}

// Blocks without audio before the first one with audio are set up too: their sub-blocks
// may already carry configuration.
WavpackContext *WavpackOpenFileInput(TalvernStream *infile, char *error)
{
    WavpackContext *wpc = &context;
    WavpackHeader *header = &wpc->stream.header;

    ++generation;
    // The zeros matter below: block_samples of 0 starts the loop, and an empty error_message,
    // channel count or stored rate means none was set.
    std::memset(wpc, 0, sizeof *wpc);
    wpc->infile = infile;
    wpc->total_samples = NO_VALUE;

    while (!header->block_samples) {
        if (find_next_header(infile, header) == NO_VALUE || !is_compatible(header))
            return fail_open(error, MSG_NOT_COMPATIBLE);
        if (header->block_samples && header->total_samples != NO_VALUE)
            wpc->total_samples = header->total_samples;
        // For a block with audio this also moves sample_index to its block_index and opens its
        // bitstream, so delivery starts in this block without another header search.
        if (!unpack_init(wpc))
            return fail_open(error, wpc->error_message[0] ? wpc->error_message : MSG_NOT_COMPATIBLE);
    }

    set_config(wpc);
    return wpc;
}

int WavpackGetMode(WavpackContext *wpc)
{
    if (!wpc)
        return 0;

    uint32_t flags = wpc->config.flags;
    int mode = 0;
    if (flags & CONFIG_HYBRID_FLAG)
        mode |= MODE_HYBRID;
    else if (!(flags & CONFIG_LOSSY_MODE))
        mode |= MODE_LOSSLESS;
    // Later blocks can set lossy_blocks as they are set up, so the lossless bit may disappear
    // during decoding.
    if (wpc->lossy_blocks)
        mode &= ~MODE_LOSSLESS;
    if (flags & CONFIG_FLOAT_DATA)
        mode |= MODE_FLOAT;
    if (flags & CONFIG_HIGH_FLAG)
        mode |= MODE_HIGH;
    if (flags & CONFIG_FAST_FLAG)
        mode |= MODE_FAST;
    return mode;
}

uint32_t WavpackGetNumSamples(WavpackContext *wpc)
{
    // A null context and a stream of unknown length give the same value.
    return wpc ? wpc->total_samples : NO_VALUE;
}

uint32_t WavpackGetSampleIndex(WavpackContext *wpc)
{
    return wpc ? wpc->stream.sample_index : NO_VALUE;
}

int WavpackGetNumErrors(WavpackContext *wpc)
{
    return wpc ? static_cast<int>(wpc->crc_errors) : 0;
}

int WavpackLossyBlocks(WavpackContext *wpc)
{
    return wpc ? wpc->lossy_blocks : 0;
}

uint32_t WavpackGetSampleRate(WavpackContext *wpc)
{
    return wpc ? wpc->config.sample_rate : 44100;
}

int WavpackGetNumChannels(WavpackContext *wpc)
{
    return wpc ? wpc->config.num_channels : 2;
}

int WavpackGetBitsPerSample(WavpackContext *wpc)
{
    return wpc ? wpc->config.bits_per_sample : 16;
}

int WavpackGetBytesPerSample(WavpackContext *wpc)
{
    return wpc ? wpc->config.bytes_per_sample : 2;
}

int WavpackGetReducedChannels(WavpackContext *wpc)
{
    if (!wpc)
        return 2;
    return wpc->reduced_channels ? wpc->reduced_channels : wpc->config.num_channels;
}

int WavpackGetMD5Sum(WavpackContext *wpc, unsigned char data[16])
{
    // On a 0 return, data is left untouched.
    if (!wpc || !data || !wpc->md5_read)
        return 0;
    std::memcpy(data, wpc->md5_checksum, MD5_SIZE);
    return 1;
}
