// The bit reader's out-of-line half: opening it over a payload in memory or over a
// bitstream that stays in the input, and refilling its window. Once the data has run out
// every window is filled with 0xFF, so all further bits read are 1.
#include <cstring>

#include "wavpack.h"

#include "TalvernStream.h"

// Both modes start with the cursor on the window's last byte, so that the first load finds
// the window used up and refills it. In memory mode the payload is the window, and
// file_bytes_left counts it until that first refill has served it; no pointer ever stands
// before the window. A payload in memory holds at least one byte.
void bs_open_read(bs *bs, unsigned char *buffer_start, unsigned char *buffer_end, TalvernStream *file,
                  uint32_t file_bytes)
{
    *bs = {};
    bs->buf_start = buffer_start;
    bs->buf_end = buffer_end;
    bs->cursor = buffer_end - 1;
    bs->file_bytes_left = file ? file_bytes : static_cast<uint32_t>(buffer_end - buffer_start);
    bs->file = file;
    bs->refill = bs_refill;
}

// A streamed window never grows back: each refill asks for at most what the previous one
// delivered, and never for more than the bitstream has left.
void bs_refill(bs *bs)
{
    if (!bs->file_bytes_left) {
        bs->error = 1;
    } else if (bs->file) {
        uint32_t size = static_cast<uint32_t>(bs->buf_end - bs->buf_start);
        uint32_t wanted = bs->file_bytes_left < size ? bs->file_bytes_left : size;
        unsigned long delivered = bs->file->ReadBytes(wanted, bs->buf_start);
        uint32_t got = delivered < wanted ? static_cast<uint32_t>(delivered) : wanted;
        if (got) {
            bs->buf_end = bs->buf_start + got;
            bs->file_bytes_left -= got;
        } else {
            bs->error = 1;
        }
    } else {
        bs->file_bytes_left = 0;
    }

    if (bs->error)
        std::memset(bs->buf_start, 0xFF, static_cast<size_t>(bs->buf_end - bs->buf_start));
    bs->cursor = bs->buf_start;
}
