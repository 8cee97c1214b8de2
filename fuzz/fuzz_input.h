// The layout of a fuzz input: a few control bytes that choose how the input stream is served
// and in which sizes it is read, then the bytes of the stream itself.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CONTROL_BYTES = 8;
inline constexpr size_t SCHEDULE_LENGTH = CONTROL_BYTES - 1;

struct FuzzInput {
    // Cap on the bytes one ReadBytes of the input delivers, as a pipe would; 0: no cap.
    unsigned long max_chunk = 0;
    // Request sizes, taken in turn; each target maps a byte to its own unit.
    const uint8_t *schedule = nullptr;
    const uint8_t *stream = nullptr;
    size_t stream_size = 0;
};

// Byte 0: with its top bit set the input is served in pieces of (low 7 bits + 1) x 32 bytes.
// Bytes 1 to 7: the schedule. False when the input is too short to hold the control bytes.
inline bool split_fuzz_input(const uint8_t *data, size_t size, FuzzInput &input)
{
    if (size < CONTROL_BYTES)
        return false;
    input.max_chunk = data[0] & 0x80 ? ((data[0] & 0x7Fu) + 1) * 32ul : 0;
    input.schedule = data + 1;
    input.stream = data + CONTROL_BYTES;
    input.stream_size = size - CONTROL_BYTES;
    return true;
}
