#include "tag_fixtures.h"

namespace {

void put32(std::vector<uint8_t> &bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The header or footer: preamble, version, size of items and footer, item count, flags.
void put_frame(std::vector<uint8_t> &bytes, uint32_t size, uint32_t count, uint32_t flags)
{
    const std::string preamble = "APETAGEX";
    bytes.insert(bytes.end(), preamble.begin(), preamble.end());
    put32(bytes, 2000);
    put32(bytes, size);
    put32(bytes, count);
    put32(bytes, flags);
    bytes.resize(bytes.size() + 8, 0);
}

} // namespace

std::string tiny_png()
{
    return std::string(
        "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x03"
        "\x08\x02\x00\x00\x00\x36\x88\x49\xD6\x00\x00\x00\x10\x49\x44\x41\x54\x78\xDA\x63\xF8\xCF\xC0\x00"
        "\x44\x0C\x28\x14\x00\x44\xD0\x05\xFB\x4C\xCE\x71\x0F\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60"
        "\x82",
        73);
}

std::string tiny_jpeg()
{
    // Start of image, JFIF, a table of quantisers all 1, the frame (8x8, one component), a DC and
    // an AC Huffman table of one code each, the scan: one block of DC difference 0 and end of block.
    return std::string(
        "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xDB\x00\x43"
        "\x00\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
        "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
        "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\xFF\xC0\x00\x0B\x08\x00\x08"
        "\x00\x08\x01\x01\x11\x00\xFF\xC4\x00\x14\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\xFF\xC4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00\x3F\xFF\xD9",
        159);
}

std::vector<uint8_t> ape_tag_bytes(const std::vector<TagItem> &items)
{
    std::vector<uint8_t> body;
    for (const TagItem &item : items) {
        put32(body, static_cast<uint32_t>(item.value.size()));
        put32(body, item.binary ? 1u << 1 : 0);
        body.insert(body.end(), item.key.begin(), item.key.end());
        body.push_back(0);
        body.insert(body.end(), item.value.begin(), item.value.end());
    }
    const auto size = static_cast<uint32_t>(body.size() + 32);
    const auto count = static_cast<uint32_t>(items.size());
    std::vector<uint8_t> tag;
    put_frame(tag, size, count, 0xA0000000u); // has a header; this is it
    tag.insert(tag.end(), body.begin(), body.end());
    put_frame(tag, size, count, 0x80000000u);
    return tag;
}
