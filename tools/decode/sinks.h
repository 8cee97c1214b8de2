// Where the decoded PCM bytes go: a WAV file, a raw file, or nowhere (verification).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct PcmFormat {
    uint32_t sample_rate = 0;
    int channels = 0;
    int bytes_per_sample = 0;
    bool is_float = false; // four-byte IEEE single-precision samples

    int frame_bytes() const { return channels * bytes_per_sample; }
};

class Sink {
  public:
    virtual ~Sink() = default;
    // Takes the next bytes of whole or partial frames; false with error() set.
    virtual bool write(const unsigned char *bytes, size_t count) = 0;
    // Completes the output once every byte is written; false with error() set.
    virtual bool finish() = 0;
    const std::string &error() const { return error_; }

  protected:
    std::string error_;
};

inline constexpr uint64_t UNKNOWN_FRAMES = ~uint64_t{0};

// A WAV file through libsndfile on an open descriptor, with the bytes written unchanged. A plain
// WAV when the expected frames fit in its 4 GiB; otherwise (or when unknown) RF64, downgraded to
// plain WAV at the end if the data fits after all. nullptr with error set when libsndfile refuses
// the format.
std::unique_ptr<Sink> make_wav_sink(int fd, const PcmFormat &format, uint64_t expected_frames,
                                    std::string &error);
std::unique_ptr<Sink> make_raw_sink(int fd);
std::unique_ptr<Sink> make_null_sink();
