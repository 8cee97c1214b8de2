// Delivery of frames across block boundaries: reads the next headers as blocks run out,
// fills gaps between blocks with silence and counts blocks whose checksum does not match, and
// frames lost between blocks. Damaged, overlapping or mismatched blocks come out as silence;
// delivery never stops on them.
#include <cstddef>
#include <cstring>

#include "wavpack.h"

namespace {

// The first block of its group, carrying audio, with frames still to deliver. A block whose
// end lies past frame 2^32 - 1 cannot be placed by 32-bit frame indexes and is passed over:
// with its end wrapped, how much of it a call delivered would depend on the request sizes.
bool block_is_current(const WavpackStream *wps)
{
    const WavpackHeader &header = wps->header;
    const uint32_t block_end = header.block_index + header.block_samples;
    return header.block_samples && (header.flags & INITIAL_BLOCK) && block_end > header.block_index &&
           wps->sample_index < block_end;
}

// A block passed over is marked as carrying no audio, so that no later call decodes it.
void pass_over_block(WavpackStream *wps)
{
    wps->header.block_samples = 0;
}

// A block that begins before the next frame to deliver repeats frames already delivered: it is
// passed over and, when it is the first of its group, counted (the later blocks of a group follow
// its first, whose frames are already delivered, and are passed over by design).
void pass_over_earlier_block(WavpackContext *wpc)
{
    if (wpc->stream.header.flags & INITIAL_BLOCK)
        wpc->blocks_passed_over++;
    pass_over_block(&wpc->stream);
}

// Frames from the next one to deliver up to the next block set up are lost: a block lost to
// damage, whose header the search passed over, a block whose setup failed, or the part of an
// overlapping block beyond the one before it. They are delivered as silence and counted once
// as a damaged block, so that a lost block is never reported as a whole decode.
void count_lost_frames(WavpackContext *wpc)
{
    if (wpc->lost_frames_counted)
        return;
    wpc->crc_errors++;
    wpc->lost_frames_counted = 1;
}

// Sets the current header's block up; a block that fails is passed over and, if it was to be
// delivered, counted as damaged. Its frames then become the next block's gap.
void set_up_block(WavpackContext *wpc)
{
    const WavpackHeader &header = wpc->stream.header;
    const bool delivered = header.block_samples && (header.flags & INITIAL_BLOCK);
    if (unpack_init(wpc)) {
        if (delivered)
            wpc->lost_frames_counted = 0;
        return;
    }
    if (delivered)
        count_lost_frames(wpc);
    pass_over_block(&wpc->stream);
}

// Reads the next header and sets it up when it starts at the next frame (or has no audio).
// False when there is nothing more to read. A failed search ends delivery for good: searching
// on in a later call would deliver what follows only if the call that met the failure had
// delivered frames, so the frames would depend on the request sizes.
bool read_next_block(WavpackContext *wpc)
{
    WavpackStream *wps = &wpc->stream;
    if (wpc->delivery_ended)
        return false;
    if (find_next_header(wpc->infile, &wps->header) == 0xFFFFFFFF) {
        wpc->delivery_ended = 1;
        return false;
    }
    const WavpackHeader &header = wps->header;
    if (header.version < MIN_STREAM_VERS || header.version > MAX_STREAM_VERS) {
        std::strcpy(wpc->error_message, MSG_NOT_COMPATIBLE);
        return false;
    }
    if (!header.block_samples || header.block_index == wps->sample_index)
        set_up_block(wpc);
    else if (header.block_index < wps->sample_index)
        pass_over_earlier_block(wpc);
    else
        count_lost_frames(wpc);
    return true;
}

void write_silence(int32_t *buffer, uint32_t frames, uint32_t width)
{
    std::memset(buffer, 0, size_t{frames} * width * sizeof(*buffer));
}

} // namespace

int check_crc_error(WavpackContext *wpc)
{
    return wpc->stream.crc != wpc->stream.header.crc;
}

namespace {

// Requests for unit frames each, one after another, samples frames in all: a request that stops
// short ends the run, as the next one would start where it stopped. Each decode keeps the
// boundaries of the requests' calls of unpack_samples.
uint32_t unpack_requests(WavpackContext *wpc, int32_t *buffer, uint32_t samples, uint32_t unit)
{
    if (wpc->frame_width <= 0)
        return 0;
    const uint32_t width = static_cast<uint32_t>(wpc->frame_width);
    WavpackStream *wps = &wpc->stream;
    const WavpackHeader &header = wps->header;
    uint32_t delivered = 0;

    while (samples) {
        if (!block_is_current(wps)) {
            if (!read_next_block(wpc))
                break;
            continue;
        }

        if (wps->sample_index < header.block_index) {
            uint32_t n = header.block_index - wps->sample_index;
            if (n > samples)
                n = samples;
            write_silence(buffer, n, width);
            buffer += size_t{n} * width;
            wps->sample_index += n;
            delivered += n;
            samples -= n;
            if (wps->sample_index == header.block_index)
                set_up_block(wpc);
            continue;
        }

        const uint32_t block_end = header.block_index + header.block_samples;
        uint32_t n = block_end - wps->sample_index;
        if (n > samples)
            n = samples;
        // A block laid out for another frame width than the stream's is not unpacked.
        const uint32_t block_channels = header.flags & MONO_FLAG ? 1 : 2;
        const bool fits = block_channels == width;
        if (fits) {
            unpack_calls(wpc, buffer, n, unit - delivered % unit, unit);
        } else {
            write_silence(buffer, n, width);
            wps->sample_index += n;
        }
        buffer += size_t{n} * width;
        delivered += n;
        samples -= n;

        if (wps->sample_index == block_end && (!fits || check_crc_error(wpc)))
            wpc->crc_errors++;
        // Reaching the total stops the request it falls in; a request that it ends exactly is
        // whole, and the next one goes on.
        if (wps->sample_index == wpc->total_samples && delivered % unit != 0)
            break;
    }
    return delivered;
}

} // namespace

int WavpackGetNumPassedOverBlocks(WavpackContext *wpc)
{
    return wpc ? static_cast<int>(wpc->blocks_passed_over) : 0;
}

uint32_t WavpackUnpackSamples(WavpackContext *wpc, int32_t *buffer, uint32_t samples)
{
    return samples ? unpack_requests(wpc, buffer, samples, samples) : 0;
}

uint32_t WavpackUnpackRequests(WavpackContext *wpc, int32_t *buffer, uint32_t samples, uint32_t requests)
{
    if (!samples || !requests)
        return 0;
    if (requests > UINT32_MAX / samples)
        requests = UINT32_MAX / samples;
    return unpack_requests(wpc, buffer, samples * requests, samples);
}
