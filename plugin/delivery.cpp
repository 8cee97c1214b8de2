// Delivery of the decoded audio as little-endian PCM bytes through the codec's stream face.
#include <cstring>

#include "codec.h"
#include "packing.h"

namespace {

// Words of one chunk: a chunk of 256 samples packs into at most the 1024 bytes of the codec's
// buffer.
constexpr uint32_t CHUNK_SAMPLES = 256;
// Chunks decoded at once when they all fit the request: one decode over several chunks costs
// less per frame than a decode per chunk, and delivers the same.
constexpr uint32_t CHUNKS_AT_ONCE = 16;

} // namespace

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

    int32_t samples[CHUNK_SAMPLES * CHUNKS_AT_ONCE];
    const uint32_t channels = static_cast<uint32_t>(num_channels);
    const uint32_t frames_per_chunk = CHUNK_SAMPLES / channels;
    const unsigned long chunk_bytes = frames_per_chunk * channels * static_cast<uint32_t>(bytes_per_sample);
    for (;;) {
        buffer_offset = 0;
        // Chunks that fit wholly in the request skip the buffer.
        const unsigned long whole_chunks = (count - delivered) / chunk_bytes;
        if (whole_chunks) {
            const uint32_t chunks =
                whole_chunks < CHUNKS_AT_ONCE ? static_cast<uint32_t>(whole_chunks) : CHUNKS_AT_ONCE;
            const uint32_t frames = WavpackUnpackRequests(context, samples, frames_per_chunk, chunks);
            if (frames == 0)
                return delivered;
            const uint32_t sample_count = frames * channels;
            pack_output_samples(bytes_per_sample, destination + delivered, samples, sample_count);
            delivered += sample_count * static_cast<uint32_t>(bytes_per_sample);
            if (delivered == count)
                return count;
            continue;
        }
        const uint32_t frames = WavpackUnpackSamples(context, samples, frames_per_chunk);
        if (frames == 0)
            return delivered;
        const uint32_t sample_count = frames * channels;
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
