// Small fixtures for the tests of tags: real images of a few bytes, and APEv2 tags built item by
// item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A PNG of 2x3 RGB pixels, whole and valid (73 bytes).
std::string tiny_png();
// A baseline JPEG of 8x8 grey pixels, whole and valid (159 bytes).
std::string tiny_jpeg();

struct TagItem {
    std::string key;
    std::string value;
    bool binary = false;
};

// An APEv2 tag of version 2000 with header and footer, as it follows a file's audio.
std::vector<uint8_t> ape_tag_bytes(const std::vector<TagItem> &items);
