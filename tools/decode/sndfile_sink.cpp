// The libsndfile sink: WAV, RF64, W64, AIFF and CAF files, on a file rewritten in place or sent
// strictly forward with a header worked out ahead.
#include <sndfile.h>

#include <algorithm>
#include <cstring>

#include "descriptor_target.h"
#include "forward_target.h"
#include "recording_target.h"
#include "sinks.h"
#include "sndfile_layout.h"
#include "whole_frame_sink.h"

namespace {

int sndfile_string(TagField field)
{
    switch (field) {
    case TagField::title:
        return SF_STR_TITLE;
    case TagField::artist:
        return SF_STR_ARTIST;
    case TagField::album:
        return SF_STR_ALBUM;
    case TagField::date:
        return SF_STR_DATE;
    case TagField::track:
        return SF_STR_TRACKNUMBER;
    case TagField::genre:
        return SF_STR_GENRE;
    default:
        return SF_STR_COMMENT;
    }
}

// Opens the file on the target with everything its header depends on, so that the same layout and
// tags give the same header whatever the target.
SNDFILE *open_sndfile(ByteTarget &target, const Layout &layout, const std::vector<TagText> &tags)
{
    SF_INFO info = sndfile_info(layout);
    SNDFILE *file = sf_open_virtual(&target_io, SFM_WRITE, &info, &target);
    if (!file)
        return nullptr;
    // A peak chunk would describe the samples, which pass through untouched and unseen.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (layout.format == OutputFormat::wav && !layout.plain_wav)
        sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // A format lacking a field refuses it; what it holds is kept.
    for (const TagText &tag : tags)
        sf_set_string(file, sndfile_string(tag.field), tag.text.c_str());
    // The header written at the open had room for the peak chunk (a float AIFF file's grew by 32
    // bytes): written again as it now is, and whatever the longer one left past it dropped, so that
    // a short stream gains no frames and a header worked out ahead is the one that is written.
    if (layout.format != OutputFormat::flac) {
        sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        target.truncate(static_cast<uint64_t>(target.tell()));
    }
    return file;
}

// The header that libsndfile writes for the layout, the tags and the given audio bytes: the file
// is written once with silence into a target that keeps only its first bytes.
bool header_ahead(const Layout &layout, const std::vector<TagText> &tags, uint64_t data_bytes,
                  std::vector<unsigned char> &header, std::string &error)
{
    RecordingTarget target;
    SNDFILE *file = open_sndfile(target, layout, tags);
    if (!file) {
        error = sf_strerror(nullptr);
        return false;
    }
    static const unsigned char silence[1 << 16] = {};
    // libsndfile takes whole frames only: the pieces are whole frames of 3 or 6 bytes too.
    const size_t frame_bytes = static_cast<size_t>(layout.pcm.frame_bytes());
    const size_t most = frame_bytes ? sizeof silence / frame_bytes * frame_bytes : sizeof silence;
    uint64_t header_size = 0;
    bool written = true;
    for (uint64_t left = data_bytes; left > 0 && written;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, most));
        written =
            sf_write_raw(file, silence, static_cast<sf_count_t>(piece)) == static_cast<sf_count_t>(piece);
        if (left == data_bytes)
            header_size = target.end() - piece;
        left -= piece;
    }
    if (!written)
        error = sf_strerror(file);
    sf_close(file);
    if (!written)
        return false;
    if (data_bytes == 0)
        header_size = target.end();
    if (header_size > HEADER_AHEAD_LIMIT) {
        error = "its header with the tags is too long to send ahead";
        return false;
    }
    header.assign(target.kept().begin(), target.kept().begin() + static_cast<ptrdiff_t>(header_size));
    return true;
}

// A plain WAV header for no audio, its RIFF and data sizes made the largest value instead, as
// decoders write to a pipe when the length is unknown: readers take the audio to the stream's end.
bool put_size_placeholders(std::vector<unsigned char> &header, std::string &error)
{
    static const unsigned char empty_data[8] = {'d', 'a', 't', 'a', 0, 0, 0, 0};
    if (header.size() < 12 + sizeof empty_data ||
        std::memcmp(header.data() + header.size() - sizeof empty_data, empty_data, sizeof empty_data) != 0) {
        error = "libsndfile's WAV header does not end at its data chunk";
        return false;
    }
    std::fill(header.begin() + 4, header.begin() + 8, 0xFF);
    std::fill(header.end() - 4, header.end(), 0xFF);
    return true;
}

// Samples in ReadBytes' layout (little-endian, 8-bit unsigned) as libsndfile converts them for the other
// formats: integers at the top of 32 bits, floats as their bit patterns.
void widen_samples(const unsigned char *bytes, size_t samples, int bytes_per_sample, int32_t *wide)
{
    for (size_t i = 0; i < samples; ++i, bytes += bytes_per_sample) {
        uint32_t value = 0;
        for (int byte = 0; byte < bytes_per_sample; ++byte)
            value |= static_cast<uint32_t>(bytes[byte]) << (8 * byte);
        if (bytes_per_sample == 1)
            value ^= 0x80;
        value <<= 8 * (4 - bytes_per_sample);
        wide[i] = static_cast<int32_t>(value);
    }
}

// Whether the file stores samples as ReadBytes delivers them (little-endian, 8-bit unsigned,
// floats as their bit patterns) and its header depends on none of them: then the bytes go into
// the file as they are, with no conversion. An RF64 float file's header holds the peaks, which
// libsndfile takes only from samples it converts.
bool takes_bytes_as_delivered(const Layout &layout)
{
    const bool little_endian = layout.format == OutputFormat::wav || layout.format == OutputFormat::rf64 ||
                               layout.format == OutputFormat::w64;
    return little_endian && !(layout.pcm.is_float && layout.major == SF_FORMAT_RF64);
}

class SndfileSink : public WholeFrameSink {
  public:
    SndfileSink(const Layout &layout, uint64_t expected_frames)
        : WholeFrameSink(static_cast<size_t>(layout.pcm.frame_bytes())), layout_(layout),
          expected_frames_(expected_frames)
    {
    }
    ~SndfileSink() override
    {
        if (file_)
            sf_close(file_);
    }

    bool open(std::unique_ptr<ByteTarget> target, const std::vector<TagText> &tags)
    {
        target_ = std::move(target);
        file_ = open_sndfile(*target_, layout_, tags);
        return file_ || fail();
    }

    bool finish() override
    {
        if (!ended_on_a_frame())
            return false;
        SNDFILE *file = file_;
        file_ = nullptr;
        if (sf_close(file) != 0 || target_->error_number)
            return fail();
        auto *forward = dynamic_cast<ForwardTarget *>(target_.get());
        if (forward && !forward->send_header())
            return fail();
        if (forward && expected_frames_ != UNKNOWN_FRAMES && frames_ != expected_frames_) {
            error_ = "the stream gave " + std::to_string(frames_) + (frames_ == 1 ? " frame" : " frames") +
                     ", not the " + std::to_string(expected_frames_) + " in the header sent ahead";
            return false;
        }
        if (forward && !forward->header_held()) {
            error_ = "libsndfile's final header is not the one sent ahead";
            return false;
        }
        return true;
    }

  private:
    bool write_frames(const unsigned char *bytes, size_t frames) override
    {
        data_bytes_ += frames * frame_bytes_;
        frames_ += frames;
        if (data_bytes_ > layout_.data_limit) {
            error_ = std::string("the stream holds more than the 4 GiB of audio that a ") +
                     format_title(layout_.format) + " file holds (W64 or raw hold it)";
            return false;
        }
        if (takes_bytes_as_delivered(layout_)) {
            const auto count = static_cast<sf_count_t>(frames * frame_bytes_);
            return sf_write_raw(file_, bytes, count) == count || fail();
        }
        const int bytes_per_sample = layout_.pcm.bytes_per_sample;
        const size_t per_frame = static_cast<size_t>(layout_.pcm.channels);
        int32_t wide[4096];
        const size_t frames_per_piece = sizeof wide / sizeof wide[0] / per_frame;
        for (size_t done = 0; done < frames;) {
            const size_t piece = std::min(frames - done, frames_per_piece);
            widen_samples(bytes + done * frame_bytes_, piece * per_frame, bytes_per_sample, wide);
            sf_count_t written;
            if (layout_.pcm.is_float) {
                float values[sizeof wide / sizeof wide[0]];
                std::memcpy(values, wide, piece * per_frame * sizeof values[0]);
                written = sf_writef_float(file_, values, static_cast<sf_count_t>(piece));
            } else {
                written = sf_writef_int(file_, wide, static_cast<sf_count_t>(piece));
            }
            if (written != static_cast<sf_count_t>(piece))
                return fail();
            done += piece;
        }
        return true;
    }

    bool fail()
    {
        error_ = target_ && target_->error_number ? std::strerror(target_->error_number) : sf_strerror(file_);
        return false;
    }

    Layout layout_;
    uint64_t expected_frames_;
    uint64_t data_bytes_ = 0;
    uint64_t frames_ = 0;
    std::unique_ptr<ByteTarget> target_;
    SNDFILE *file_ = nullptr;
};

} // namespace

std::unique_ptr<Sink> make_audio_sink(int fd, bool seekable, OutputFormat format, const PcmFormat &pcm,
                                      uint64_t expected_frames, const std::vector<TagText> &tags,
                                      std::string &error)
{
    if (format == OutputFormat::flac || format == OutputFormat::raw) {
        error = std::string("libsndfile does not write ") + format_title(format) + " here";
        return nullptr;
    }
    error = format_refusal(format, pcm, expected_frames);
    if (!error.empty())
        return nullptr;
    Layout layout = layout_of(format, pcm, expected_frames);
    std::unique_ptr<ByteTarget> target;
    if (seekable) {
        target = std::make_unique<DescriptorTarget>(fd);
    } else {
        std::vector<unsigned char> header;
        if (!writes_forward(format, pcm, expected_frames)) {
            error = expected_frames == UNKNOWN_FRAMES
                        ? "the stream's length is unknown, and the header that counts it goes first"
                        : "its header holds the audio's peaks, known only at the end";
            return nullptr;
        }
        const bool placeholders = expected_frames == UNKNOWN_FRAMES;
        if (placeholders)
            layout = layout_of(format, pcm, 0);
        const uint64_t data_bytes =
            placeholders ? 0 : expected_frames * static_cast<uint64_t>(pcm.frame_bytes());
        if (!header_ahead(layout, tags, data_bytes, header, error) ||
            (placeholders && !put_size_placeholders(header, error)))
            return nullptr;
        target = std::make_unique<ForwardTarget>(fd, std::move(header), placeholders);
    }
    auto sink = std::make_unique<SndfileSink>(layout, expected_frames);
    if (!sink->open(std::move(target), tags)) {
        error = sink->error();
        return nullptr;
    }
    return sink;
}
