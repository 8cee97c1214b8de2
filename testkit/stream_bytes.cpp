#include "stream_bytes.h"

#include <algorithm>

#include "stream_bounds.h"
#include "wavpack_format.h"

namespace stream_bytes {

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t le32(const Bytes &bytes, size_t at)
{
    return le32(bytes.data() + at);
}

void put_le16(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(uint8_t *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le32(Bytes &bytes, size_t at, uint32_t value)
{
    put_le32(bytes.data() + at, value);
}

void append_le16(Bytes &out, uint16_t value)
{
    out.resize(out.size() + 2);
    put_le16(out.data() + out.size() - 2, value);
}

void append_le32(Bytes &out, uint32_t value)
{
    out.resize(out.size() + 4);
    put_le32(out.data() + out.size() - 4, value);
}

std::vector<BlockSpan> blocks(const uint8_t *bytes, size_t size)
{
    std::vector<BlockSpan> found;
    size_t at = 0;
    while (at + 32 <= size && !stream_bounds::is_header_at(bytes, size, at))
        ++at;
    while (stream_bounds::is_header_at(bytes, size, at)) {
        found.push_back({at, size_t{le32(bytes + at + 4)} + 8});
        at = found.back().end();
    }
    return found;
}

std::vector<BlockSpan> blocks(const Bytes &stream)
{
    return blocks(stream.data(), stream.size());
}

std::vector<size_t> block_offsets(const Bytes &stream)
{
    std::vector<size_t> offsets;
    for (const BlockSpan &block : blocks(stream))
        offsets.push_back(block.offset);
    return offsets;
}

Bytes with_headers_patched(const Bytes &stream, uint16_t version, uint32_t added_flags)
{
    Bytes bytes = stream;
    for (const BlockSpan &block : blocks(stream)) {
        put_le16(&bytes[block.offset + 8], version);
        put_le32(bytes, block.offset + 24, le32(bytes, block.offset + 24) | added_flags);
    }
    return bytes;
}

std::vector<SubBlock> sub_blocks(const uint8_t *bytes, size_t size, const BlockSpan &block)
{
    std::vector<SubBlock> found;
    const size_t end = std::min(size, block.end());
    for (size_t at = block.offset + 32; at + 2 <= end;) {
        SubBlock sub{bytes[at], at, 2, size_t{bytes[at + 1]} * 2};
        if ((sub.id & ID_LARGE) && at + 4 <= end) {
            sub.size += size_t{bytes[at + 2]} << 9 | size_t{bytes[at + 3]} << 17;
            sub.header = 4;
        }
        found.push_back(sub);
        at = sub.payload() + sub.size;
    }
    return found;
}

} // namespace stream_bytes
