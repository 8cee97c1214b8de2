// The layout of a fuzz input: a few control bytes that choose how the input stream is served,
// in which sizes it is read and how it grows, then the bytes of the stream itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stream_bytes.h"

inline constexpr size_t CONTROL_BYTES = 13;
inline constexpr size_t SCHEDULE_LENGTH = 7;
inline constexpr size_t GROWTH_BYTE = 8;
// A growth byte g from 1 to 255 makes at least (g + 1) x (g + 1) x 16 bytes of repeats: from 64
// bytes to exactly 1 MiB, the most a header search passes over. The input's own bytes take a
// stream past that bound.
inline constexpr size_t GROWTH_UNIT = 16;

struct FuzzInput {
    // Cap on the bytes one ReadBytes of the input delivers; 0: no cap. A host stream that
    // serves less than asked has ended, for the decoder as for any reader of a host stream.
    unsigned long max_chunk = 0;
    // Request sizes, taken in turn; each target maps a byte to its own unit.
    const uint8_t *schedule = nullptr;
    // The stream as served: the input's bytes with the region repeated in place.
    std::vector<uint8_t> stream;
};

// The bytes after the control bytes with one region repeated, so that a small input describes
// long junk between blocks or many copies of a block. Byte 8 (g): no growth when 0, else the
// region is replaced by as many whole copies of it as make (g + 1)^2 x 16 bytes or more. Bytes 9
// and 10: the region's start, little-endian, taken modulo the bytes there are. Bytes 11 and
// 12: its length less 1, taken modulo the bytes from the start on.
inline std::vector<uint8_t> grown_stream(const uint8_t *control, const uint8_t *bytes, size_t size)
{
    const size_t growth = control[GROWTH_BYTE];
    if (growth == 0 || size == 0)
        return std::vector<uint8_t>(bytes, bytes + size);
    const size_t start = stream_bytes::le16(control + GROWTH_BYTE + 1) % size;
    const size_t length = 1 + stream_bytes::le16(control + GROWTH_BYTE + 3) % (size - start);
    const size_t wanted = (growth + 1) * (growth + 1) * GROWTH_UNIT;
    const size_t copies = wanted > length ? (wanted + length - 1) / length : 1;

    std::vector<uint8_t> out;
    out.reserve(size - length + copies * length);
    out.insert(out.end(), bytes, bytes + start);
    for (size_t i = 0; i < copies; ++i)
        out.insert(out.end(), bytes + start, bytes + start + length);
    out.insert(out.end(), bytes + start + length, bytes + size);
    return out;
}

// Byte 0: with its top bit set the input is served in pieces of (low 7 bits + 1) x 32 bytes.
// Bytes 1 to 7: the schedule. Bytes 8 to 12: the growth. False when the input is too short to
// hold the control bytes.
inline bool split_fuzz_input(const uint8_t *data, size_t size, FuzzInput &input)
{
    if (size < CONTROL_BYTES)
        return false;
    input.max_chunk = data[0] & 0x80 ? ((data[0] & 0x7Fu) + 1) * 32ul : 0;
    input.schedule = data + 1;
    input.stream = grown_stream(data, data + CONTROL_BYTES, size - CONTROL_BYTES);
    return true;
}
