// Talvern host framework: the base of every audio codec.
//
// A codec has two faces at different addresses: the codec face below, through which the
// host binds an input and reads the format, and the TalvernStream face, through which the
// host reads the decoded PCM bytes.
#pragma once

#include "TalvernStream.h"

// The codec face's virtual operations, in the host's slot order.
class TalvernAudioCodecFace {
  public:
    virtual ~TalvernAudioCodecFace();
    // Binds the codec to an input stream; true on success.
    virtual bool SetInputStream(TalvernStream *input) = 0;
    virtual TalvernStream *GetOutputStream() = 0;
    virtual int GetSampleRate() = 0;
    virtual int GetNumChannels() = 0;
    virtual int GetBitsPerSample() = 0;
    virtual int GetDurationInMilliseconds() = 0;
    // 1: unsigned samples (offset binary), 0: signed.
    virtual int GetSamplePolarity() = 0;
    // 0: little-endian.
    virtual int GetSampleEndianness() = 0;
    // 0: channels of a frame interleaved.
    virtual int GetSampleOrder() = 0;
};

class TalvernAudioCodec : public TalvernAudioCodecFace, public TalvernStream {
  public:
    TalvernAudioCodec();
    ~TalvernAudioCodec() override;

    // The codec itself is its output stream.
    TalvernStream *GetOutputStream() override;

    unsigned long long GetSize() override { return 0; }
    unsigned long long GetPosition() override { return 0; }
    int SeekToPosition(unsigned long long) override { return 0; }
};
