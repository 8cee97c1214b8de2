// The codec class the host creates through the plug-in's entry points.
#pragma once

#include <cstdint>
#include <memory>

#include "TalvernAudioCodec.h"
#include "wavpack.h"

class TalvernAudioCodecWAVPACK : public TalvernAudioCodec {
  public:
    // The per-stream decoding record: the bound input, its format and the PCM bytes
    // produced but not yet delivered.
    struct Codec {
        static constexpr uint32_t BUFFER_SIZE = 1024;

        Codec();

        // Fills the format fields from the open decoder context and empties the PCM buffer.
        void DoInitialDecode();
        unsigned long DecodeBytes(unsigned long count, unsigned char *destination);

        TalvernStream *input = nullptr;
        uint32_t sample_rate = 0;
        int32_t num_channels = 0;
        int32_t bits_per_sample = 0;
        uint32_t duration_ms = 0;
        std::unique_ptr<unsigned char[]> buffer;
        uint32_t buffered_bytes = 0;
        WavpackContext *context = nullptr;
        int32_t bytes_per_sample = 0;
        uint32_t buffer_offset = 0;
        // The decoder context's open count at binding: a later open supersedes this binding.
        uint32_t generation = 0;
    };

    TalvernAudioCodecWAVPACK();
    ~TalvernAudioCodecWAVPACK() override;

    bool SetInputStream(TalvernStream *input) override;
    int GetSampleRate() override;
    int GetNumChannels() override;
    int GetBitsPerSample() override;
    int GetDurationInMilliseconds() override;
    int GetSamplePolarity() override;
    int GetSampleEndianness() override;
    int GetSampleOrder() override;

    unsigned long ReadBytes(unsigned long count, void *destination) override;

  private:
    bool bound() const { return codec->input != nullptr; }

    std::unique_ptr<Codec> codec;
};

