// The bytes of a stream as tests and fuzz targets take them apart and build them: little-endian
// fields, and the walks of blocks along their ckSize and of the sub-blocks inside a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stream_bytes {

using Bytes = std::vector<uint8_t>;

uint16_t le16(const uint8_t *p);
uint32_t le32(const uint8_t *p);
uint32_t le32(const Bytes &bytes, size_t at);

void put_le16(uint8_t *p, uint16_t value);
void put_le32(uint8_t *p, uint32_t value);
void put_le32(Bytes &bytes, size_t at, uint32_t value);

void append_le16(Bytes &out, uint16_t value);
void append_le32(Bytes &out, uint32_t value);

// A block: where its header starts and its size as the header gives it (ckSize + 8), which a
// stream cut short may not hold.
struct BlockSpan {
    size_t offset = 0;
    size_t size = 0;

    size_t end() const { return offset + size; }
};

// The blocks from the first header in the bytes on, along the ckSize chain as long as a header
// stands where the last block ends: what follows the blocks (a tag, junk) ends the walk.
std::vector<BlockSpan> blocks(const uint8_t *bytes, size_t size);
std::vector<BlockSpan> blocks(const Bytes &stream);

// Where each of those blocks starts.
std::vector<size_t> block_offsets(const Bytes &stream);

// The stream with every block's header given this version and these flags added, as another
// encoder's blocks would read.
Bytes with_headers_patched(const Bytes &stream, uint16_t version, uint32_t added_flags);

// A sub-block of a block: its id byte (flags included), where its header starts, the header's
// size (2, or 4 for ID_LARGE) and the payload's size as the header gives it.
struct SubBlock {
    uint8_t id = 0;
    size_t offset = 0;
    size_t header = 2;
    size_t size = 0;

    size_t payload() const { return offset + header; }
    uint8_t function() const { return id & 0x3F; }
};

// The sub-blocks of the block at offset, walked to its end (or the bytes' end, if sooner). The
// last one's payload may run past that end; a 4-byte header that does not fit is taken as 2.
std::vector<SubBlock> sub_blocks(const uint8_t *bytes, size_t size, const BlockSpan &block);

} // namespace stream_bytes
