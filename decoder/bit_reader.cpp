// The bit reader's out-of-line half: opening it over a payload in memory or over a
// bitstream that stays in the input, and refilling its window. Once the data has run out
// every window is filled with 0xFF, so all further bits read are 1.
//
// The record's operations load each byte when it is first needed. A reader that takes bytes
// ahead (the residual loop's window) must hand back those it did not use, so that the record
// ends exactly as these operations would leave it: the record is all that carries the bit
// position from one call of the residual decoder to the next, and it holds at most 15 bits
// between operations, so a byte kept back would be bits lost; and a refill asked for before its
// byte is needed would make a call wait on input that its frames do not need, which on a pipe
// or a network stream holds back audio that could already be delivered.
#include <cstring>

#include "wavpack.h"

#include "TalvernStream.h"

// Both modes start with the cursor on the window's last byte, so that the first load finds
// the window used up and refills it. In memory mode the payload is the window, and
// file_bytes_left counts it until that first refill has served it; no pointer ever stands
// before the window. A payload in memory holds at least one byte.
void bs_open_read(bs *reader, unsigned char *buffer_start, unsigned char *buffer_end, TalvernStream *file,
                  uint32_t file_bytes)
{
    *reader = {};
    reader->buf_start = buffer_start;
    reader->buf_end = buffer_end;
    reader->cursor = buffer_end - 1;
    reader->file_bytes_left = file ? file_bytes : static_cast<uint32_t>(buffer_end - buffer_start);
    reader->file = file;
    reader->refill = bs_refill;
}

// A streamed window never grows back: each refill asks for at most what the previous one
// delivered, and never for more than the bitstream has left.
void bs_refill(bs *reader)
{
    if (!reader->file_bytes_left) {
        reader->error = 1;
    } else if (reader->file) {
        uint32_t size = static_cast<uint32_t>(reader->buf_end - reader->buf_start);
        uint32_t wanted = reader->file_bytes_left < size ? reader->file_bytes_left : size;
        unsigned long delivered = reader->file->ReadBytes(wanted, reader->buf_start);
        uint32_t got = delivered < wanted ? static_cast<uint32_t>(delivered) : wanted;
        if (got) {
            reader->buf_end = reader->buf_start + got;
            reader->file_bytes_left -= got;
        } else {
            reader->error = 1;
        }
    } else {
        reader->file_bytes_left = 0;
    }

    if (reader->error)
        std::memset(reader->buf_start, 0xFF, static_cast<size_t>(reader->buf_end - reader->buf_start));
    reader->cursor = reader->buf_start;
}
