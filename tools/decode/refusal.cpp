#include "refusal.h"

#include <cstdio>
#include <cstring>

#include "wavpack_exports.h"
#include "wavpack_format.h"

namespace {

// Encoders that write DSD audio into WavPack blocks mark it with the top flag bit.
constexpr uint32_t DSD_AUDIO_FLAG = 0x80000000u;
// The other flag bit that the decoder refuses a block for.
constexpr uint32_t RESERVED_FLAG = UNKNOWN_FLAGS & ~DSD_AUDIO_FLAG;

uint32_t little_endian_32(const uint8_t *bytes)
{
    return bytes[0] | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
           static_cast<uint32_t>(bytes[3]) << 24;
}

std::string version_text(uint32_t version)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%03X", version);
    return text;
}

// The versions of the WavPack families: 1 to 3 (their blocks follow a RIFF header), 4 and 5.
constexpr uint32_t OLDEST_FAMILY_LAST = 0x003;
constexpr uint32_t FOUR_FIRST = 0x400;
constexpr uint32_t FIVE_LAST = 0x410;
constexpr char FAMILY_VERSIONS[] =
    "WavPack 1 to 3 use 0x001 to 0x003, WavPack 4 0x400 to 0x40F, WavPack 5 0x410";
// A block of the families 4 and 5 holds its 32-byte header at least: its size field (the bytes
// after the first 8) gives 24 or more.
constexpr uint32_t SMALLEST_BLOCK_SIZE = 24;

bool known_version(uint32_t version)
{
    return (version >= 1 && version <= OLDEST_FAMILY_LAST) || (version >= FOUR_FIRST && version <= FIVE_LAST);
}

// What is implausible in a "wvpk" header, as the decoder's search tests it but with every
// family's versions let through; "" when it reads as a header of some family. Deliberately a
// reading of its own: the decoder's test refuses the versions this one names.
std::string implausible_fields(const uint8_t *header)
{
    const uint32_t size = little_endian_32(header + 4);
    const uint32_t version = static_cast<uint32_t>(header[8] | header[9] << 8);
    std::string problems;
    if (!known_version(version))
        problems = "stream version " + version_text(version) + ", of no WavPack family: " + FAMILY_VERSIONS;
    if ((size & 1) || size >= (16u << 20) || (version >= FOUR_FIRST && size < SMALLEST_BLOCK_SIZE))
        problems += (problems.empty() ? "" : "; ") + std::string("a size field of ") + std::to_string(size) +
                    ", where blocks give an even size below 16 MiB, of 24 or more from WavPack 4 on";
    return problems;
}

// The first "wvpk" whose header reads as one of some family, else null; first_seen is set to the
// first "wvpk" with a whole header after it, plausible or not.
const uint8_t *first_block_header(const std::vector<uint8_t> &bytes, const uint8_t *&first_seen)
{
    first_seen = nullptr;
    for (size_t at = 0; at + sizeof(WavpackHeader) <= bytes.size(); ++at) {
        const uint8_t *header = bytes.data() + at;
        if (std::memcmp(header, "wvpk", 4) != 0)
            continue;
        if (!first_seen)
            first_seen = header;
        if (implausible_fields(header).empty())
            return header;
    }
    return nullptr;
}

bool starts_with(const std::vector<uint8_t> &bytes, size_t at, const char *text)
{
    const size_t length = std::strlen(text);
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

// What a file that holds no WavPack looks like, from its first bytes; "" when nothing is known.
std::string looks_like(const std::vector<uint8_t> &bytes)
{
    if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WAVE"))
        return "RIFF/WAVE audio";
    if (starts_with(bytes, 0, "fLaC"))
        return "FLAC audio";
    if (starts_with(bytes, 0, "OggS"))
        return "an Ogg stream";
    if (starts_with(bytes, 0, "ID3"))
        return "an ID3 tag (MP3 audio)";
    // Frame sync, then a layer other than the reserved 0.
    if (bytes.size() >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0 && (bytes[1] & 0x06) != 0)
        return "an MPEG audio frame (MP3)";
    return "";
}

std::string not_wavpack(const std::vector<uint8_t> &start, bool more_unseen)
{
    const std::string kind = looks_like(start);
    const std::string what = kind.empty() ? "" : " (it looks like " + kind + ")";
    if (more_unseen || start.size() > HEADER_SEARCH_LIMIT)
        return "no WavPack block found within the first 1 MiB" + what;
    return kind.empty() ? "not WavPack: no WavPack block in it" : "not WavPack: " + kind;
}

} // namespace

std::string refusal_cause(const std::vector<uint8_t> &start, bool more_unseen,
                          const std::string &engine_message)
{
    if (start.empty() && !more_unseen)
        return "empty";
    if (starts_with(start, 0, "wvpk") && start.size() < sizeof(WavpackHeader))
        return "damaged WavPack header (the input ends after " + std::to_string(start.size()) + " of its " +
               std::to_string(sizeof(WavpackHeader)) + " bytes)";
    const uint8_t *first_seen = nullptr;
    const uint8_t *header = first_block_header(start, first_seen);
    if (!header) {
        // A "wvpk" in a file that looks like nothing else (or follows an ID3 tag) is a damaged
        // header rather than chance bytes.
        const std::string kind = looks_like(start);
        if (first_seen && (kind.empty() || starts_with(start, 0, "ID3")))
            return "damaged WavPack header (" + implausible_fields(first_seen) + ")";
        return not_wavpack(start, more_unseen);
    }
    const uint32_t version = static_cast<uint32_t>(header[8] | header[9] << 8);
    const uint32_t flags = little_endian_32(header + 24);
    const std::string stream_version = "stream version " + version_text(version);
    if ((flags & DSD_AUDIO_FLAG) && version >= MIN_STREAM_VERS && version <= FIVE_LAST)
        return "DSD audio (" + stream_version + "); this decoder reads PCM audio only";
    if (version < MIN_STREAM_VERS || version > MAX_STREAM_VERS)
        return stream_version +
               (version < MIN_STREAM_VERS ? " (written by older encoders)" : " (written by newer encoders)") +
               "; this decoder reads " + version_text(MIN_STREAM_VERS) + " to " +
               version_text(MAX_STREAM_VERS);
    if (static_cast<size_t>(header - start.data()) > HEADER_SEARCH_LIMIT)
        return not_wavpack(start, true);
    if (flags & RESERVED_FLAG)
        return "WavPack with a flag this decoder does not know (bit 30)";
    if (engine_message != MSG_NOT_COMPATIBLE)
        return "damaged WavPack: a block at its start cannot be set up";
    return "WavPack without a block of audio";
}
