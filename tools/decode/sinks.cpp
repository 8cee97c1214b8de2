#include "sinks.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "flac_sink.h"
#include "write_all.h"

namespace {

// The most audio data a file with 32-bit chunk sizes (plain WAV, AIFF) holds, with room for its
// header chunks.
constexpr uint64_t FOUR_GIB_DATA_LIMIT = 0xFFFFFFFFu - (1u << 20);

// A header worked out ahead for a forward-only output is at most this long (tags included).
constexpr size_t HEADER_AHEAD_LIMIT = 1u << 20;

// Where libsndfile's bytes go. Each target keeps the system's reason for a failed write (a full
// disk, a file size limit) that libsndfile itself would only call a system error.
class ByteTarget {
  public:
    virtual ~ByteTarget() = default;
    virtual sf_count_t length() = 0;
    virtual sf_count_t seek(sf_count_t offset, int whence) = 0;
    virtual sf_count_t write(const unsigned char *bytes, sf_count_t count) = 0;
    virtual sf_count_t tell() = 0;
    // Drops what lies past end: what an earlier, longer header left behind.
    virtual void truncate(uint64_t end) = 0;
    int error_number = 0;
};

// An open file that can be rewritten in place.
class DescriptorTarget : public ByteTarget {
  public:
    explicit DescriptorTarget(int fd) : fd_(fd) {}
    sf_count_t length() override
    {
        struct stat info;
        return fstat(fd_, &info) == 0 ? info.st_size : -1;
    }
    sf_count_t seek(sf_count_t offset, int whence) override { return lseek(fd_, offset, whence); }
    sf_count_t write(const unsigned char *bytes, sf_count_t count) override
    {
        return write_all(fd_, bytes, static_cast<size_t>(count), &error_number) ? count : 0;
    }
    sf_count_t tell() override { return lseek(fd_, 0, SEEK_CUR); }
    void truncate(uint64_t end) override
    {
        if (ftruncate(fd_, static_cast<off_t>(end)) != 0)
            error_number = errno;
    }

  private:
    int fd_;
};

// A target whose positions are kept here, for outputs that are not files rewritten in place.
class LogicalTarget : public ByteTarget {
  public:
    sf_count_t length() override { return static_cast<sf_count_t>(end_); }
    sf_count_t seek(sf_count_t offset, int whence) override
    {
        const sf_count_t base = whence == SEEK_CUR   ? static_cast<sf_count_t>(position_)
                                : whence == SEEK_END ? static_cast<sf_count_t>(end_)
                                                     : 0;
        if (offset < -base)
            return -1;
        position_ = static_cast<uint64_t>(base + offset);
        return static_cast<sf_count_t>(position_);
    }
    sf_count_t tell() override { return static_cast<sf_count_t>(position_); }
    void truncate(uint64_t end) override { end_ = std::min(end_, end); }

  protected:
    // Moves past count bytes written at the position; returns where they start.
    uint64_t advance(uint64_t count)
    {
        const uint64_t at = position_;
        position_ += count;
        end_ = std::max(end_, position_);
        return at;
    }
    uint64_t end_ = 0;

  private:
    uint64_t position_ = 0;
};

// A file as positions and bytes, the bytes kept only below a limit: enough to see the header
// libsndfile writes for a given length of audio without holding the audio.
class RecordingTarget : public LogicalTarget {
  public:
    sf_count_t write(const unsigned char *bytes, sf_count_t count) override
    {
        const uint64_t at = advance(static_cast<uint64_t>(count));
        if (at < HEADER_AHEAD_LIMIT) {
            const size_t kept = static_cast<size_t>(
                std::min<uint64_t>(static_cast<uint64_t>(count), HEADER_AHEAD_LIMIT - at));
            if (kept_.size() < at + kept)
                kept_.resize(static_cast<size_t>(at) + kept);
            std::memcpy(kept_.data() + at, bytes, kept);
        }
        return count;
    }

    void truncate(uint64_t end) override
    {
        LogicalTarget::truncate(end);
        if (kept_.size() > end)
            kept_.resize(static_cast<size_t>(end));
    }

    uint64_t end() const { return end_; }
    const std::vector<unsigned char> &kept() const { return kept_; }

  private:
    std::vector<unsigned char> kept_;
};

// A pipe or device, written strictly forward. libsndfile writes a provisional header, the audio,
// then the final header over the first; here the final header, worked out ahead, goes out in
// place of the provisional one, and the one written at the end must match it, unless the header
// sent holds placeholders for sizes that were unknown.
class ForwardTarget : public LogicalTarget {
  public:
    ForwardTarget(int fd, std::vector<unsigned char> header, bool placeholders)
        : fd_(fd), header_(std::move(header)), written_header_(header_.size()), placeholders_(placeholders),
          opened_(header_.empty()), sent_(header_.size())
    {
    }
    // The header libsndfile wrote as it opened the file is final in shape from here on: what it
    // wrote past the header sent ahead is dropped, never sent.
    void truncate(uint64_t end) override
    {
        LogicalTarget::truncate(end);
        opened_ = true;
    }
    sf_count_t write(const unsigned char *bytes, sf_count_t count) override
    {
        size_t left = static_cast<size_t>(count);
        uint64_t at = advance(left);
        if (at < header_.size()) {
            const size_t taken = static_cast<size_t>(std::min<uint64_t>(left, header_.size() - at));
            std::memcpy(written_header_.data() + at, bytes, taken);
            at += taken;
            bytes += taken;
            left -= taken;
        }
        if (at < sent_) {
            // Only a header rewritten at the end reaches back here.
            const size_t dropped = static_cast<size_t>(std::min<uint64_t>(left, sent_ - at));
            at += dropped;
            bytes += dropped;
            left -= dropped;
        }
        if (left == 0 || !opened_)
            return count;
        if (at > sent_) {
            error_number = ESPIPE;
            return 0;
        }
        if (!send_header())
            return 0;
        if (!write_all(fd_, bytes, left, &error_number))
            return 0;
        sent_ += left;
        return count;
    }

    // Sends the header if no audio did; false when a write fails.
    bool send_header()
    {
        if (header_sent_)
            return true;
        header_sent_ = true;
        return write_all(fd_, header_.data(), header_.size(), &error_number);
    }
    // Whether the header libsndfile wrote last is the one sent ahead.
    bool header_held() const { return placeholders_ || written_header_ == header_; }

  private:
    int fd_;
    std::vector<unsigned char> header_;
    std::vector<unsigned char> written_header_;
    bool placeholders_;
    bool opened_; // until then, bytes past the header are an open's provisional header
    bool header_sent_ = false;
    uint64_t sent_; // the position of the next byte the pipe takes
};

sf_count_t target_length(void *user)
{
    return static_cast<ByteTarget *>(user)->length();
}

sf_count_t target_seek(sf_count_t offset, int whence, void *user)
{
    return static_cast<ByteTarget *>(user)->seek(offset, whence);
}

sf_count_t target_read(void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t target_write(const void *bytes, sf_count_t count, void *user)
{
    return static_cast<ByteTarget *>(user)->write(static_cast<const unsigned char *>(bytes), count);
}

sf_count_t target_tell(void *user)
{
    return static_cast<ByteTarget *>(user)->tell();
}

SF_VIRTUAL_IO target_io = {target_length, target_seek, target_read, target_write, target_tell};

int sndfile_subformat(OutputFormat format, const PcmFormat &pcm)
{
    if (pcm.is_float)
        return pcm.bytes_per_sample == 4 ? SF_FORMAT_FLOAT : 0;
    switch (pcm.bytes_per_sample) {
    case 1:
        // RIFF formats store 8-bit samples unsigned, the others signed.
        return format == OutputFormat::wav || format == OutputFormat::rf64 || format == OutputFormat::w64
                   ? SF_FORMAT_PCM_U8
                   : SF_FORMAT_PCM_S8;
    case 2:
        return SF_FORMAT_PCM_16;
    case 3:
        return SF_FORMAT_PCM_24;
    case 4:
        return SF_FORMAT_PCM_32;
    default:
        return 0;
    }
}

int sndfile_major(OutputFormat format, bool plain_wav)
{
    switch (format) {
    case OutputFormat::wav:
        return plain_wav ? SF_FORMAT_WAV : SF_FORMAT_RF64;
    case OutputFormat::rf64:
        return SF_FORMAT_RF64;
    case OutputFormat::aiff:
        return SF_FORMAT_AIFF;
    case OutputFormat::caf:
        return SF_FORMAT_CAF;
    default:
        return SF_FORMAT_W64;
    }
}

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

// How the stream is laid out in the file: plain WAV while the known length fits.
struct Layout {
    OutputFormat format;
    PcmFormat pcm;
    bool plain_wav;
    int major;           // libsndfile's container
    uint64_t data_limit; // the most audio bytes the file holds
};

Layout layout_of(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames)
{
    const uint64_t frame_bytes = static_cast<uint64_t>(pcm.frame_bytes());
    const bool plain = expected_frames != UNKNOWN_FRAMES && frame_bytes &&
                       expected_frames <= FOUR_GIB_DATA_LIMIT / frame_bytes;
    const bool limited = (format == OutputFormat::wav && plain) || format == OutputFormat::aiff;
    return {format, pcm, plain, sndfile_major(format, plain), limited ? FOUR_GIB_DATA_LIMIT : ~uint64_t{0}};
}

SF_INFO sndfile_info(const Layout &layout)
{
    SF_INFO info{};
    info.samplerate = static_cast<int>(layout.pcm.sample_rate);
    info.channels = layout.pcm.channels;
    info.format = layout.major | sndfile_subformat(layout.format, layout.pcm);
    return info;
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

class SndfileSink : public Sink {
  public:
    SndfileSink(const Layout &layout, uint64_t expected_frames)
        : layout_(layout), frame_bytes_(static_cast<size_t>(layout.pcm.frame_bytes())),
          expected_frames_(expected_frames)
    {
        carry_.reserve(frame_bytes_);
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

    // libsndfile takes whole frames only: a partial frame waits for the next bytes.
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
    bool write_frames(const unsigned char *bytes, size_t frames)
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
    size_t frame_bytes_;
    uint64_t expected_frames_;
    uint64_t data_bytes_ = 0;
    uint64_t frames_ = 0;
    std::unique_ptr<ByteTarget> target_;
    SNDFILE *file_ = nullptr;
    std::vector<unsigned char> carry_;
};

class RawSink : public Sink {
  public:
    explicit RawSink(int fd) : fd_(fd) {}

    bool write(const unsigned char *bytes, size_t count) override
    {
        int error_number = 0;
        if (write_all(fd_, bytes, count, &error_number))
            return true;
        error_ = std::strerror(error_number);
        return false;
    }

    bool finish() override { return true; }

  private:
    int fd_;
};

class NullSink : public Sink {
  public:
    bool write(const unsigned char *, size_t) override { return true; }
    bool finish() override { return true; }
};

std::string sample_words(const PcmFormat &pcm)
{
    return std::to_string(pcm.channels) + (pcm.channels == 1 ? " channel of " : " channels of ") +
           std::to_string(8 * pcm.bytes_per_sample) + "-bit " + (pcm.is_float ? "float" : "integer") +
           " samples at " + std::to_string(pcm.sample_rate) + " Hz";
}

} // namespace

std::string format_refusal(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames)
{
    if (format == OutputFormat::raw)
        return "";
    if (format == OutputFormat::flac)
        return flac_refusal(pcm);
    const uint64_t frame_bytes = static_cast<uint64_t>(pcm.frame_bytes());
    if (format == OutputFormat::aiff && expected_frames != UNKNOWN_FRAMES && frame_bytes &&
        expected_frames > FOUR_GIB_DATA_LIMIT / frame_bytes)
        return "AIFF holds less than 4 GiB of audio (W64, CAF or RF64 hold more)";
    // libsndfile counts the pad byte behind an odd number of 8-bit mono samples as one more frame.
    if (format == OutputFormat::aiff && pcm.bytes_per_sample == 1 && pcm.channels == 1 &&
        (expected_frames == UNKNOWN_FRAMES || expected_frames % 2))
        return "an AIFF file of an odd or unknown number of 8-bit mono frames gains a frame in libsndfile "
               "(WAV "
               "or CAF hold them)";
    if (pcm.channels <= 0 || pcm.sample_rate == 0 || !sndfile_subformat(format, pcm))
        return std::string("no ") + format_title(format) + " form for " + sample_words(pcm);
    SF_INFO info = sndfile_info(layout_of(format, pcm, expected_frames));
    if (!sf_format_check(&info))
        return std::string("libsndfile writes no ") + format_title(format) + " form for " + sample_words(pcm);
    return "";
}

bool writes_forward(OutputFormat format, const PcmFormat &pcm, uint64_t expected_frames)
{
    if (format == OutputFormat::flac || format == OutputFormat::raw)
        return true;
    if (expected_frames == UNKNOWN_FRAMES)
        return format == OutputFormat::wav;
    return !(pcm.is_float && layout_of(format, pcm, expected_frames).major == SF_FORMAT_RF64);
}

bool holds_tags(OutputFormat format)
{
    return format == OutputFormat::wav || format == OutputFormat::flac || format == OutputFormat::aiff;
}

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

std::unique_ptr<Sink> make_raw_sink(int fd)
{
    return std::make_unique<RawSink>(fd);
}

std::unique_ptr<Sink> make_null_sink()
{
    return std::make_unique<NullSink>();
}
