#include "flac_sink.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "write_all.h"

namespace {

// flac's defaults: a seek point every 10 s; padding of 8 KiB, or 64 KiB above 20 minutes.
constexpr uint32_t SEEK_POINT_SECONDS = 10;
constexpr unsigned PADDING = 8192;
constexpr unsigned LONG_PADDING = 65536;
constexpr uint64_t LONG_SECONDS = 20 * 60;
constexpr unsigned FLAC_MAX_CHANNELS = 8;
constexpr unsigned SUBSET_MAX_BITS = 24;

// Samples in ReadBytes' layout (little-endian, 8-bit unsigned) as libFLAC takes them: signed
// values in the low bits of 32.
void flac_samples(const unsigned char *bytes, size_t samples, int bytes_per_sample, FLAC__int32 *values)
{
    const unsigned bits = 8u * static_cast<unsigned>(bytes_per_sample);
    const uint32_t sign = 1u << (bits - 1);
    for (size_t i = 0; i < samples; ++i, bytes += bytes_per_sample) {
        uint32_t value = 0;
        for (int byte = 0; byte < bytes_per_sample; ++byte)
            value |= static_cast<uint32_t>(bytes[byte]) << (8 * byte);
        if (bytes_per_sample == 1)
            value ^= 0x80;
        values[i] = static_cast<FLAC__int32>(static_cast<int64_t>(value ^ sign) - static_cast<int64_t>(sign));
    }
}

FLAC__StreamMetadata *comment_block(const std::vector<VorbisComment> &comments)
{
    FLAC__StreamMetadata *block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    for (const VorbisComment &comment : comments) {
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        if (block &&
            FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, comment.name.c_str(),
                                                                           comment.value.c_str()) &&
            !FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false))
            std::free(entry.entry);
    }
    return block;
}

// nullptr for a picture that FLAC cannot hold: a block holds less than 16 MiB.
FLAC__StreamMetadata *picture_block(const Picture &picture)
{
    constexpr size_t fixed_fields = 32; // type, lengths, width, height, depth, colours
    if (fixed_fields + picture.mime_type.size() + picture.description.size() + picture.data.size() >=
        (1u << FLAC__STREAM_METADATA_LENGTH_LEN))
        return nullptr;
    FLAC__StreamMetadata *block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PICTURE);
    if (!block)
        return nullptr;
    block->data.picture.type = static_cast<FLAC__StreamMetadata_Picture_Type>(picture.type);
    block->data.picture.width = picture.width;
    block->data.picture.height = picture.height;
    block->data.picture.depth = picture.depth;
    block->data.picture.colors = picture.colors;
    // libFLAC copies each field (copy set), and reads them only.
    auto *mime_type = const_cast<char *>(picture.mime_type.c_str());
    auto *description = reinterpret_cast<FLAC__byte *>(const_cast<char *>(picture.description.c_str()));
    auto *data = reinterpret_cast<FLAC__byte *>(const_cast<char *>(picture.data.data()));
    const bool set = FLAC__metadata_object_picture_set_mime_type(block, mime_type, true) &&
                     FLAC__metadata_object_picture_set_description(block, description, true) &&
                     FLAC__metadata_object_picture_set_data(
                         block, data, static_cast<FLAC__uint32>(picture.data.size()), true) &&
                     FLAC__metadata_object_picture_is_legal(block, nullptr);
    if (!set) {
        FLAC__metadata_object_delete(block);
        return nullptr;
    }
    return block;
}

FLAC__StreamMetadata *seek_block(uint32_t sample_rate, uint64_t frames)
{
    FLAC__StreamMetadata *block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    if (block &&
        FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
            block, SEEK_POINT_SECONDS * sample_rate, frames) &&
        FLAC__metadata_object_seektable_template_sort(block, true))
        return block;
    FLAC__metadata_object_delete(block);
    return nullptr;
}

FLAC__StreamMetadata *padding_block(uint32_t sample_rate, uint64_t frames)
{
    FLAC__StreamMetadata *block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
    if (block)
        block->length =
            frames != UNKNOWN_FRAMES && frames / sample_rate > LONG_SECONDS ? LONG_PADDING : PADDING;
    return block;
}

class FlacSink : public Sink {
  public:
    FlacSink(int fd, bool seekable, const PcmFormat &pcm, uint64_t expected_frames)
        : fd_(fd), seekable_(seekable), pcm_(pcm), frame_bytes_(static_cast<size_t>(pcm.frame_bytes())),
          expected_frames_(expected_frames)
    {
        carry_.reserve(frame_bytes_);
    }
    ~FlacSink() override
    {
        if (encoder_)
            FLAC__stream_encoder_delete(encoder_);
        for (FLAC__StreamMetadata *block : blocks_)
            FLAC__metadata_object_delete(block);
    }

    bool open(const FlacSettings &settings)
    {
        encoder_ = FLAC__stream_encoder_new();
        if (!encoder_) {
            error_ = "libFLAC cannot create an encoder";
            return false;
        }
        const bool known = expected_frames_ != UNKNOWN_FRAMES;
        const auto bits = static_cast<uint32_t>(8 * pcm_.bytes_per_sample);
        // The subset that every decoder plays; 32-bit samples and odd rates lie beyond it.
        const bool subset = bits <= SUBSET_MAX_BITS && FLAC__format_sample_rate_is_subset(pcm_.sample_rate);
        FLAC__stream_encoder_set_channels(encoder_, static_cast<uint32_t>(pcm_.channels));
        FLAC__stream_encoder_set_bits_per_sample(encoder_, bits);
        FLAC__stream_encoder_set_sample_rate(encoder_, pcm_.sample_rate);
        FLAC__stream_encoder_set_compression_level(encoder_,
                                                   static_cast<uint32_t>(settings.compression_level));
        FLAC__stream_encoder_set_streamable_subset(encoder_, subset);
        FLAC__stream_encoder_set_total_samples_estimate(encoder_, known ? expected_frames_ : 0);

        // A seek table is filled in at the end, which a forward-only output never reaches.
        if (seekable_ && known && expected_frames_ > 0)
            blocks_.push_back(seek_block(pcm_.sample_rate, expected_frames_));
        blocks_.push_back(comment_block(settings.comments));
        for (const Picture &picture : settings.pictures)
            blocks_.push_back(picture_block(picture));
        blocks_.push_back(padding_block(pcm_.sample_rate, expected_frames_));
        blocks_.erase(std::remove(blocks_.begin(), blocks_.end(), nullptr), blocks_.end());
        FLAC__stream_encoder_set_metadata(encoder_, blocks_.data(), static_cast<uint32_t>(blocks_.size()));

        const FLAC__StreamEncoderInitStatus status =
            FLAC__stream_encoder_init_stream(encoder_, write_callback, seekable_ ? seek_callback : nullptr,
                                             seekable_ ? tell_callback : nullptr, nullptr, this);
        if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            error_ = status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR
                         ? failure()
                         : std::string("libFLAC refuses the stream: ") +
                               FLAC__StreamEncoderInitStatusString[status];
            return false;
        }
        return true;
    }

    // libFLAC takes whole frames only: a partial frame waits for the next bytes.
    bool write(const unsigned char *bytes, size_t count) override
    {
        if (!carry_.empty()) {
            const size_t taken = std::min(count, frame_bytes_ - carry_.size());
            carry_.insert(carry_.end(), bytes, bytes + taken);
            bytes += taken;
            count -= taken;
            if (carry_.size() < frame_bytes_)
                return true;
            if (!write_frames(carry_.data(), 1))
                return false;
            carry_.clear();
        }
        const size_t frames = count / frame_bytes_;
        if (frames && !write_frames(bytes, frames))
            return false;
        carry_.assign(bytes + frames * frame_bytes_, bytes + count);
        return true;
    }

    bool finish() override
    {
        if (!carry_.empty()) {
            error_ = "the decoded audio ended inside a frame";
            return false;
        }
        if (!FLAC__stream_encoder_finish(encoder_)) {
            error_ = failure();
            return false;
        }
        if (!seekable_ && expected_frames_ != UNKNOWN_FRAMES && frames_ != expected_frames_) {
            error_ = "the stream gave " + std::to_string(frames_) + " frames, not the " +
                     std::to_string(expected_frames_) + " in the header sent ahead";
            return false;
        }
        return true;
    }

  private:
    bool write_frames(const unsigned char *bytes, size_t frames)
    {
        frames_ += frames;
        const size_t per_frame = static_cast<size_t>(pcm_.channels);
        FLAC__int32 values[4096];
        const size_t frames_per_piece = std::size(values) / per_frame;
        for (size_t done = 0; done < frames;) {
            const size_t piece = std::min(frames - done, frames_per_piece);
            flac_samples(bytes + done * frame_bytes_, piece * per_frame, pcm_.bytes_per_sample, values);
            if (!FLAC__stream_encoder_process_interleaved(encoder_, values, static_cast<uint32_t>(piece))) {
                error_ = failure();
                return false;
            }
            done += piece;
        }
        return true;
    }

    // The system's reason for a failed write (a full disk, a file size limit), else libFLAC's.
    std::string failure() const
    {
        return error_number_
                   ? std::strerror(error_number_)
                   : std::string("libFLAC: ") + FLAC__stream_encoder_get_resolved_state_string(encoder_);
    }

    static FLAC__StreamEncoderWriteStatus write_callback(const FLAC__StreamEncoder *,
                                                         const FLAC__byte buffer[], size_t bytes, uint32_t,
                                                         uint32_t, void *client)
    {
        auto *sink = static_cast<FlacSink *>(client);
        return write_all(sink->fd_, buffer, bytes, &sink->error_number_)
                   ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                   : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }

    static FLAC__StreamEncoderSeekStatus seek_callback(const FLAC__StreamEncoder *, FLAC__uint64 offset,
                                                       void *client)
    {
        const auto *sink = static_cast<FlacSink *>(client);
        return lseek(sink->fd_, static_cast<off_t>(offset), SEEK_SET) >= 0
                   ? FLAC__STREAM_ENCODER_SEEK_STATUS_OK
                   : FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamEncoderTellStatus tell_callback(const FLAC__StreamEncoder *, FLAC__uint64 *offset,
                                                       void *client)
    {
        const auto *sink = static_cast<FlacSink *>(client);
        const off_t at = lseek(sink->fd_, 0, SEEK_CUR);
        if (at < 0)
            return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        *offset = static_cast<FLAC__uint64>(at);
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

    int fd_;
    bool seekable_;
    PcmFormat pcm_;
    size_t frame_bytes_;
    uint64_t expected_frames_;
    uint64_t frames_ = 0;
    int error_number_ = 0;
    FLAC__StreamEncoder *encoder_ = nullptr;
    std::vector<FLAC__StreamMetadata *> blocks_; // kept until the encoder is done with them
    std::vector<unsigned char> carry_;
};

} // namespace

std::string flac_refusal(const PcmFormat &pcm)
{
    if (pcm.is_float)
        return "FLAC holds integer samples, the stream has 32-bit float samples (WAV, CAF or W64 hold them)";
    if (pcm.bytes_per_sample < 1 || pcm.bytes_per_sample > 4)
        return "FLAC holds samples of 8 to 32 bits, the stream has " +
               std::to_string(8 * pcm.bytes_per_sample);
    if (pcm.channels < 1 || pcm.channels > static_cast<int>(FLAC_MAX_CHANNELS))
        return "FLAC holds 1 to 8 channels, the stream has " + std::to_string(pcm.channels);
    if (pcm.sample_rate == 0 || pcm.sample_rate > FLAC__MAX_SAMPLE_RATE)
        return "FLAC holds sample rates of 1 to " + std::to_string(FLAC__MAX_SAMPLE_RATE) +
               " Hz, the stream has " + std::to_string(pcm.sample_rate) + " Hz";
    return "";
}

std::unique_ptr<Sink> make_flac_sink(int fd, bool seekable, const PcmFormat &pcm, uint64_t expected_frames,
                                     const FlacSettings &settings, std::string &error)
{
    error = flac_refusal(pcm);
    if (!error.empty())
        return nullptr;
    auto sink = std::make_unique<FlacSink>(fd, seekable, pcm, expected_frames);
    if (!sink->open(settings)) {
        error = sink->error();
        return nullptr;
    }
    return sink;
}
