// A sink whose library takes whole frames only (libsndfile, libFLAC): a partial frame waits for
// the next bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "sinks.h"

class WholeFrameSink : public Sink {
  public:
    explicit WholeFrameSink(size_t frame_bytes);
    bool write(const unsigned char *bytes, size_t count) final;

  protected:
    // Takes the next whole frames; false with error_ set.
    virtual bool write_frames(const unsigned char *bytes, size_t frames) = 0;
    // Whether the audio ended on a frame's end; error_ set when it did not.
    bool ended_on_a_frame();

    size_t frame_bytes_;

  private:
    std::vector<unsigned char> carry_;
};
