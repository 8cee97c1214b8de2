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

// The first block header of any version: "wvpk" and a block size of the form every version writes
// (even, below 16 MiB), as the decoder's search tests it, but with the version left open.
// Deliberately a reading of its own: the decoder's test refuses the versions this one names.
const uint8_t *first_block_header(const std::vector<uint8_t> &bytes)
{
    for (size_t at = 0; at + sizeof(WavpackHeader) <= bytes.size(); ++at) {
        const uint8_t *header = bytes.data() + at;
        if (std::memcmp(header, "wvpk", 4) == 0 && (header[4] & 1) == 0 && header[6] < 0x10 && header[7] == 0)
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

std::string version_text(uint32_t version)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%03X", version);
    return text;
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
    const uint8_t *header = first_block_header(start);
    if (!header)
        return not_wavpack(start, more_unseen);
    const uint32_t version = static_cast<uint32_t>(header[8] | header[9] << 8);
    const uint32_t flags = little_endian_32(header + 24);
    const std::string stream_version = "stream version " + version_text(version);
    if (flags & DSD_AUDIO_FLAG)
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
