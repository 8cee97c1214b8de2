#include "ape_tag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t FOOTER_SIZE = 32;
constexpr size_t ID3V1_SIZE = 128;
constexpr uint32_t HAS_HEADER = 1u << 31;
constexpr uint32_t IS_HEADER = 1u << 29;
constexpr uint32_t ITEM_KIND = 3u << 1; // 0: UTF-8 text, 1: binary, 2: external locator

// Puts the number together byte by byte, so the bytes may be unaligned and the host's byte order
// does not matter: hexadecimal 20 00 00 00 gives 32.
uint32_t le32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

TagFound damaged(std::string &problem, const std::string &what)
{
    problem = what;
    return TagFound::damaged;
}

bool valid_key(const uint8_t *key, size_t length)
{
    if (length < 2 || length > 255)
        return false;
    return std::all_of(key, key + length, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
}

// The items between the header (or the tag's start) and the footer.
TagFound parse_items(const uint8_t *bytes, size_t size, uint32_t count, std::vector<ApeItem> &items,
                     std::string &problem)
{
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string which = "item " + std::to_string(i + 1) + " of " + std::to_string(count);
        if (size - at < 8)
            return damaged(problem, which + " runs past the tag's end");
        const uint32_t value_size = le32(bytes + at);
        const uint32_t flags = le32(bytes + at + 4);
        at += 8;
        const void *end = std::memchr(bytes + at, 0, size - at);
        if (!end)
            return damaged(problem, which + " has no end to its key");
        const size_t key_length = static_cast<size_t>(static_cast<const uint8_t *>(end) - (bytes + at));
        if (!valid_key(bytes + at, key_length))
            return damaged(problem, which + " has a key that is not 2 to 255 printable characters");
        ApeItem item;
        item.key.assign(reinterpret_cast<const char *>(bytes + at), key_length);
        at += key_length + 1;
        if (value_size > size - at)
            return damaged(problem, which + " (" + item.key + ") runs past the tag's end");
        item.text = (flags & ITEM_KIND) == 0;
        item.size = value_size;
        item.value.assign(reinterpret_cast<const char *>(bytes + at), value_size);
        at += value_size;
        items.push_back(std::move(item));
    }
    if (at != size)
        return damaged(problem, std::to_string(size - at) + " bytes follow the last of its " +
                                    std::to_string(count) + " items");
    return TagFound::found;
}

std::string joined_values(const ApeItem &item)
{
    std::string text;
    for (const std::string &value : text_values(item))
        text += (text.empty() ? "" : "; ") + value;
    return text;
}

} // namespace

TagFound parse_ape_tag(const uint8_t *tail, size_t tail_size, std::vector<ApeItem> &items, size_t &needed,
                       std::string &problem, bool *oversized)
{
    if (oversized)
        *oversized = false;
    items.clear();
    needed = 0;
    size_t end = tail_size;
    if (end >= ID3V1_SIZE && std::memcmp(tail + end - ID3V1_SIZE, "TAG", 3) == 0)
        end -= ID3V1_SIZE;
    if (end < FOOTER_SIZE || std::memcmp(tail + end - FOOTER_SIZE, "APETAGEX", 8) != 0)
        return TagFound::none;
    const uint8_t *footer = tail + end - FOOTER_SIZE;
    const uint32_t version = le32(footer + 8);
    const uint32_t size = le32(footer + 12); // items and footer, not the header
    const uint32_t count = le32(footer + 16);
    const uint32_t flags = le32(footer + 20);
    if (version != 1000 && version != 2000)
        return damaged(problem, "its version is " + std::to_string(version) + ", not 1000 or 2000");
    if (flags & IS_HEADER)
        return damaged(problem, "its footer is marked as a header");
    if (size < FOOTER_SIZE)
        return damaged(problem, "it gives itself " + std::to_string(size) + " bytes, less than its footer");
    if (size > APE_TAG_LIMIT && oversized)
        *oversized = true;
    if (size > APE_TAG_LIMIT)
        return damaged(problem, "it gives itself " + std::to_string(size) + " bytes, more than the " +
                                    std::to_string(APE_TAG_LIMIT >> 20) + " MiB read");
    const size_t header = version == 2000 && (flags & HAS_HEADER) ? FOOTER_SIZE : 0;
    if (size + header > end) {
        needed = size + header + (tail_size - end);
        return TagFound::none;
    }
    if (header && std::memcmp(tail + end - size - header, "APETAGEX", 8) != 0)
        return damaged(problem, "its header is missing");
    return parse_items(tail + end - size, size - FOOTER_SIZE, count, items, problem);
}

TagFound read_ape_tag(int fd, std::vector<ApeItem> &items, std::string &problem, bool *oversized)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return TagFound::none;
    const uint64_t file_size = static_cast<uint64_t>(info.st_size);
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(file_size, FOOTER_SIZE + ID3V1_SIZE));
    for (;;) {
        std::vector<uint8_t> tail(wanted);
        size_t got = 0;
        while (got < wanted) {
            const ssize_t n =
                pread(fd, tail.data() + got, wanted - got, static_cast<off_t>(file_size - wanted + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return damaged(problem, std::string("it cannot be read: ") +
                                            (n < 0 ? std::strerror(errno) : "the file shrank"));
            got += static_cast<size_t>(n);
        }
        size_t needed = 0;
        const TagFound found = parse_ape_tag(tail.data(), tail.size(), items, needed, problem, oversized);
        if (!needed)
            return found;
        if (needed > file_size)
            return damaged(problem, "it gives itself more bytes than the file holds");
        wanted = needed;
    }
}

std::vector<std::string> text_values(const ApeItem &item)
{
    std::vector<std::string> values;
    for (size_t start = 0; start <= item.value.size();) {
        const size_t end = std::min(item.value.find('\0', start), item.value.size());
        if (end > start)
            values.push_back(item.value.substr(start, end - start));
        start = end + 1;
    }
    return values;
}

std::string item_summary(const ApeItem &item)
{
    if (!item.text)
        return "binary, " + std::to_string(item.size) + " bytes";
    std::string shown;
    for (const char c : joined_values(item)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            shown += "\\n";
        else if (byte < 0x20 || byte == 0x7F)
            shown += ' ';
        else
            shown += c;
    }
    return shown;
}
