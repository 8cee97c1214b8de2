// Bitstreams for the engine's tests, built with the writer's BitWriter or given as bytes, and
// opened as block setup opens a payload in memory.
#pragma once

#include <string_view>
#include <vector>

#include "wavpack.h"
#include "wavpack_writer.h"

// The memory-mode refill once a payload is used up: every further bit is 1 and error is set.
void exhausted_refill(bs *reader);

// A payload after one pad byte, so that the reader's cursor can stand one before the first
// data byte, as block setup leaves it.
struct TestBitstream {
    std::vector<unsigned char> bytes; // the pad byte, then the payload

    explicit TestBitstream(const std::vector<unsigned char> &payload);
    // Bits as text in reading order ("1101 0..."; see BitWriter::text), the last byte padded
    // with 0 bits.
    explicit TestBitstream(std::string_view bits);

    // Opens reader over the payload with exhausted_refill.
    void open(bs *reader);
};

// Bits taken from a reader opened by TestBitstream that has not run out of data.
int bits_consumed(const bs &reader);
