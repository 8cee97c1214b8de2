/*
 * Lays a payload out in memory, points a reader at it, and counts the bits the reader has taken.
 */
#include "test_bitstream.h"

#include <algorithm>

void exhausted_refill(bs *reader)
{
    // Overwrites the payload itself, so the bits it held are gone from the TestBitstream.
    for (unsigned char *p = reader->buf_start; p != reader->buf_end; ++p)
        *p = 0xFF;
    reader->error = 1;
    reader->cursor = reader->buf_start;
}

TestBitstream::TestBitstream(const std::vector<unsigned char> &payload) : bytes(payload.size() + 1, 0)
{
    std::copy(payload.begin(), payload.end(), bytes.begin() + 1);
}

TestBitstream::TestBitstream(std::string_view bits)
    : TestBitstream([bits] {
          wvw::BitWriter writer;
          writer.text(bits);
          return writer.bytes();
      }())
{
}

void TestBitstream::open(bs *reader)
{
    *reader = bs{};
    reader->buf_start = bytes.data() + 1;
    reader->buf_end = bytes.data() + bytes.size();
    reader->cursor = bytes.data();
    reader->refill = exhausted_refill;
}

int bits_consumed(const bs &reader)
{
    // Whole bytes up to and including the cursor's, less the bits still pending: on the first data
    // byte with 5 pending, 1 * 8 - 5 = 3.
    return static_cast<int>(reader.cursor - reader.buf_start + 1) * 8 - reader.pending_bits;
}
