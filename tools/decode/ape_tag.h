// The APEv2 tag that most WavPack files carry after their audio: title, artist, cover art and so on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ApeItem {
    std::string key;
    std::string value; // text items: the UTF-8 text, several values separated by NUL bytes
    bool text = true;  // false for binary items (cover art, their bytes in value) and external locators
    uint32_t size = 0; // bytes of the value
};

enum class TagFound { none, found, damaged };

// A tag of more bytes than this is taken for damage rather than read.
inline constexpr uint32_t APE_TAG_LIMIT = 16u << 20;

// Finds and reads the tag at the end of the file's last bytes (tail, the file's final tail_size
// bytes; a 128-byte ID3v1 tag behind it is passed over). needed is set to the tail size the tag
// asks for when tail is too short to hold it; problem says what is wrong with a damaged tag, and
// oversized, when given, whether it is a tag beyond APE_TAG_LIMIT rather than damage.
TagFound parse_ape_tag(const uint8_t *tail, size_t tail_size, std::vector<ApeItem> &items, size_t &needed,
                       std::string &problem, bool *oversized = nullptr);

// Reads the tag of an open regular file, leaving its position alone.
TagFound read_ape_tag(int fd, std::vector<ApeItem> &items, std::string &problem, bool *oversized = nullptr);

// The values of a text item, in order: its value cut at each NUL byte, empty values left out.
std::vector<std::string> text_values(const ApeItem &item);

// An item's value on one line: values joined by "; ", line breaks and other control characters
// shown as escapes; a binary item as its size.
std::string item_summary(const ApeItem &item);
