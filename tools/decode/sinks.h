// Where the decoded PCM bytes go: an audio file through libsndfile, a raw file, or nowhere
// (verification).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output_format.h"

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

// The text of a file's tags that audio formats hold.
enum class TagField { title, artist, album, date, track, genre, comment };
struct TagText {
    TagField field;
    std::string text;
};

// Why the format cannot hold the stream (a sample kind it lacks, more audio than it holds), as the
// end of "cannot be written as FORMAT: ..."; "" when it can.
std::string format_refusal(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames);

// Whether the file's header is known before its audio, so that it can go strictly forward (into a
// pipe): FLAC's and raw's always are, and WAV's, whose sizes are placeholders when the length is
// unknown; the others count the audio and need the stream's length, and an RF64 float file's
// header holds the audio's peaks.
bool writes_forward(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames);

// Whether the format keeps any of the tags' text.
bool holds_tags(OutputFormat format);

// An audio file through libsndfile on an open descriptor, of any format but FLAC (flac_sink.h) and
// raw; the samples keep their values exactly.
// WAV is plain when the expected frames fit in its 4 GiB, otherwise (or when unknown) RF64,
// downgraded to plain WAV at the end if the data fits after all. When seekable is false the bytes
// go strictly forward (a pipe, a device): the final header is worked out from expected_frames and
// sent first, where writes_forward() allows it, and a stream that then ends at another length
// fails at finish; a WAV stream of unknown length goes out as plain WAV with the largest sizes as
// placeholders. The tags that the format holds are written with
// the header. nullptr with error set when the format cannot hold the stream.
std::unique_ptr<Sink> make_audio_sink(int fd, bool seekable, OutputFormat format, const PcmFormat &pcm,
                                      uint64_t expected_frames, const std::vector<TagText> &tags,
                                      std::string &error);
std::unique_ptr<Sink> make_raw_sink(int fd);
std::unique_ptr<Sink> make_null_sink();
