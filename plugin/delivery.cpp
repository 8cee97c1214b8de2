// Delivery of the decoded audio as little-endian PCM bytes through the codec's stream face.
#include <bit>
#include <cstring>

#include "codec.h"

namespace {

// Words in the sample array of one call: a chunk of 256 samples packs into at most the
// 1024 bytes of the codec's buffer.
constexpr uint32_t CHUNK_SAMPLES = 256;
constexpr uint32_t PACK_GROUP = 8;

} // namespace

void pack_output_samples(int bytes_per_sample, unsigned char *destination, const int32_t *source,
                         uint32_t count)
{
    switch (bytes_per_sample) {
    case 1:
        for (uint32_t i = 0; i < count; ++i)
            *destination++ = static_cast<unsigned char>(static_cast<uint32_t>(source[i]) + 128);
        break;
    case 2:
        // On a little-endian host the low halves of the words are the bytes as delivered: groups
        // of a fixed size, gathered apart from the destination, go a vector at a time.
        if constexpr (std::endian::native == std::endian::little) {
            for (; count >= PACK_GROUP;
                 count -= PACK_GROUP, source += PACK_GROUP, destination += 2 * PACK_GROUP) {
                int32_t group[PACK_GROUP];
                std::memcpy(group, source, sizeof group);
                uint16_t halves[PACK_GROUP];
                for (uint32_t i = 0; i < PACK_GROUP; ++i)
                    halves[i] = static_cast<uint16_t>(group[i]);
                std::memcpy(destination, halves, sizeof halves);
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = static_cast<uint32_t>(source[i]);
            *destination++ = static_cast<unsigned char>(v);
            *destination++ = static_cast<unsigned char>(v >> 8);
        }
        break;
    case 3:
        // Four words make three whole 32-bit words of delivered bytes on a little-endian host.
        if constexpr (std::endian::native == std::endian::little) {
            for (; count >= 4; count -= 4, source += 4, destination += 12) {
                uint32_t v[4];
                std::memcpy(v, source, sizeof v);
                const uint32_t packed[3] = {(v[0] & 0xFFFFFF) | v[1] << 24, (v[1] >> 8 & 0xFFFF) | v[2] << 16,
                                            (v[2] >> 16 & 0xFF) | v[3] << 8};
                std::memcpy(destination, packed, sizeof packed);
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = static_cast<uint32_t>(source[i]);
            *destination++ = static_cast<unsigned char>(v);
            *destination++ = static_cast<unsigned char>(v >> 8);
            *destination++ = static_cast<unsigned char>(v >> 16);
        }
        break;
    case 4:
        // A little-endian host holds the words as they are delivered.
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(destination, source, size_t{count} * 4);
            break;
        }
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = static_cast<uint32_t>(source[i]);
            *destination++ = static_cast<unsigned char>(v);
            *destination++ = static_cast<unsigned char>(v >> 8);
            *destination++ = static_cast<unsigned char>(v >> 16);
            *destination++ = static_cast<unsigned char>(v >> 24);
        }
        break;
    default:
        break;
    }
}

// A binding superseded by a later open of the shared decoder context would decode another
// stream's state with this stream's format: it delivers nothing.
unsigned long TalvernAudioCodecWAVPACK::ReadBytes(unsigned long count, void *destination)
{
    if (!bound() || codec->generation != context_generation())
        return 0;
    return codec->DecodeBytes(count, static_cast<unsigned char *>(destination));
}

unsigned long TalvernAudioCodecWAVPACK::Codec::DecodeBytes(unsigned long count, unsigned char *destination)
{
    // A request of nothing may come without a destination.
    if (count == 0)
        return 0;
    if (buffered_bytes >= count) {
        std::memcpy(destination, buffer.get() + buffer_offset, count);
        buffer_offset += static_cast<uint32_t>(count);
        buffered_bytes -= static_cast<uint32_t>(count);
        return count;
    }
    std::memcpy(destination, buffer.get() + buffer_offset, buffered_bytes);
    unsigned long delivered = buffered_bytes;
    buffered_bytes = 0;

    // A stream without channels has no frames to deliver.
    if (num_channels <= 0)
        return delivered;

    int32_t samples[CHUNK_SAMPLES];
    const uint32_t channels = static_cast<uint32_t>(num_channels);
    const uint32_t frames_per_chunk = CHUNK_SAMPLES / channels;
    const unsigned long chunk_bytes = frames_per_chunk * channels * static_cast<uint32_t>(bytes_per_sample);
    for (;;) {
        buffer_offset = 0;
        const uint32_t frames = WavpackUnpackSamples(context, samples, frames_per_chunk);
        if (frames == 0)
            return delivered;
        const uint32_t sample_count = frames * channels;
        // A chunk that fits wholly in the request skips the buffer.
        if (chunk_bytes <= count - delivered) {
            pack_output_samples(bytes_per_sample, destination + delivered, samples, sample_count);
            delivered += sample_count * static_cast<uint32_t>(bytes_per_sample);
            if (delivered == count)
                return count;
            continue;
        }
        pack_output_samples(bytes_per_sample, buffer.get(), samples, sample_count);
        buffered_bytes = sample_count * static_cast<uint32_t>(bytes_per_sample);
        const unsigned long wanted = count - delivered;
        if (buffered_bytes >= wanted) {
            std::memcpy(destination + delivered, buffer.get(), wanted);
            buffer_offset = static_cast<uint32_t>(wanted);
            buffered_bytes -= static_cast<uint32_t>(wanted);
            return count;
        }
        std::memcpy(destination + delivered, buffer.get(), buffered_bytes);
        delivered += buffered_bytes;
        buffered_bytes = 0;
    }
}
