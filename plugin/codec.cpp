// Construction, destruction and the format getters of the codec.
#include "codec.h"

TalvernAudioCodecWAVPACK::Codec::Codec() : buffer(new unsigned char[BUFFER_SIZE]) {}

TalvernAudioCodecWAVPACK::TalvernAudioCodecWAVPACK() : codec(new Codec) {}

// The input is borrowed and the decoder context is shared: neither is touched here.
TalvernAudioCodecWAVPACK::~TalvernAudioCodecWAVPACK() = default;

int TalvernAudioCodecWAVPACK::GetSampleRate()
{
    return bound() ? static_cast<int>(codec->sample_rate) : 0;
}

int TalvernAudioCodecWAVPACK::GetNumChannels()
{
    return bound() ? codec->num_channels : 0;
}

int TalvernAudioCodecWAVPACK::GetBitsPerSample()
{
    return bound() ? codec->bits_per_sample : 0;
}

int TalvernAudioCodecWAVPACK::GetDurationInMilliseconds()
{
    return bound() ? static_cast<int>(codec->duration_ms) : 0;
}

// One-byte samples are delivered unsigned, whatever their significant bits.
int TalvernAudioCodecWAVPACK::GetSamplePolarity()
{
    return bound() && codec->bytes_per_sample == 1 ? 1 : 0;
}

int TalvernAudioCodecWAVPACK::GetSampleEndianness()
{
    return 0;
}

int TalvernAudioCodecWAVPACK::GetSampleOrder()
{
    return 0;
}
