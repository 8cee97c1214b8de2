// Block headers: the conversion between little-endian file order and native order, and the
// forward search for the next plausible header, passing over anything that is not one.
#include <cstring>

#include "wavpack.h"

#include "TalvernStream.h"

namespace {

constexpr uint32_t HEADER_BYTES = sizeof(WavpackHeader);
constexpr uint32_t SEARCH_FAILED = 0xFFFFFFFF;

uint32_t get_le32(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t get_le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The tests every header must pass: the letters, an even ckSize below 2^24 whose third byte
// is not 0x10 to 0x7F, and a version from 0x402 to 0x40F.
bool is_plausible_header(const unsigned char *w)
{
    return w[0] == 'w' && w[1] == 'v' && w[2] == 'p' && w[3] == 'k' && !(w[4] & 1) &&
           static_cast<int8_t>(w[6]) < 16 && w[7] == 0 && w[9] == 4 && w[8] >= 2 && w[8] <= 15;
}

// Position of the next candidate 'w' from 1 upward, or the whole window when there is none.
uint32_t next_candidate(const unsigned char *w)
{
    for (uint32_t p = 1; p < HEADER_BYTES; ++p)
        if (w[p] == 'w')
            return p;
    return HEADER_BYTES;
}

} // namespace

void little_endian_to_native(void *data, const char *format)
{
    auto *cp = static_cast<unsigned char *>(data);
    for (; *format; ++format) {
        if (*format == 'L') {
            uint32_t value = get_le32(cp);
            std::memcpy(cp, &value, sizeof value);
            cp += sizeof value;
        } else if (*format == 'S') {
            uint16_t value = get_le16(cp);
            std::memcpy(cp, &value, sizeof value);
            cp += sizeof value;
        } else if (*format >= '0' && *format <= '9') {
            cp += *format - '0';
        }
    }
}

void native_to_little_endian(void *data, const char *format)
{
    auto *cp = static_cast<unsigned char *>(data);
    for (; *format; ++format) {
        if (*format == 'L') {
            uint32_t value;
            std::memcpy(&value, cp, sizeof value);
            for (int i = 0; i < 4; ++i)
                *cp++ = static_cast<unsigned char>(value >> (8 * i));
        } else if (*format == 'S') {
            uint16_t value;
            std::memcpy(&value, cp, sizeof value);
            *cp++ = static_cast<unsigned char>(value);
            *cp++ = static_cast<unsigned char>(value >> 8);
        } else if (*format >= '0' && *format <= '9') {
            cp += *format - '0';
        }
    }
}

uint32_t find_next_header(TalvernStream *infile, WavpackHeader *wphdr)
{
    unsigned char window[HEADER_BYTES];
    uint32_t scan = HEADER_BYTES;
    uint32_t discarded = 0;

    for (;;) {
        uint32_t kept = HEADER_BYTES - scan;
        if (kept)
            std::memmove(window, window + scan, kept);
        if (infile->ReadBytes(scan, window + kept) != scan)
            return SEARCH_FAILED;

        if (is_plausible_header(window)) {
            std::memcpy(wphdr, window, HEADER_BYTES);
            little_endian_to_native(wphdr, WavpackHeaderFormat);
            return discarded;
        }

        scan = next_candidate(window);
        discarded += scan;
        if (discarded > HEADER_SEARCH_LIMIT)
            return SEARCH_FAILED;
    }
}
