#include "sinks.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The most audio data a plain WAV file holds, with room for its header chunks in 32-bit sizes.
constexpr uint64_t PLAIN_WAV_DATA_LIMIT = 0xFFFFFFFFu - (1u << 20);

bool write_all(int fd, const unsigned char *bytes, size_t count, int &error_number)
{
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error_number = written < 0 ? errno : EIO;
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// libsndfile's file operations over a descriptor, keeping the system's reason for a failed write
// (a full disk, a file size limit) that libsndfile itself would only call a system error.
struct Descriptor {
    int fd;
    int error_number = 0;
};

sf_count_t descriptor_length(void *user)
{
    struct stat info;
    return fstat(static_cast<Descriptor *>(user)->fd, &info) == 0 ? info.st_size : -1;
}

sf_count_t descriptor_seek(sf_count_t offset, int whence, void *user)
{
    return lseek(static_cast<Descriptor *>(user)->fd, offset, whence);
}

sf_count_t descriptor_read(void *destination, sf_count_t count, void *user)
{
    const ssize_t got = read(static_cast<Descriptor *>(user)->fd, destination, static_cast<size_t>(count));
    return got < 0 ? 0 : got;
}

sf_count_t descriptor_write(const void *bytes, sf_count_t count, void *user)
{
    Descriptor &descriptor = *static_cast<Descriptor *>(user);
    const size_t size = static_cast<size_t>(count);
    if (!write_all(descriptor.fd, static_cast<const unsigned char *>(bytes), size, descriptor.error_number))
        return 0;
    return count;
}

sf_count_t descriptor_tell(void *user)
{
    return lseek(static_cast<Descriptor *>(user)->fd, 0, SEEK_CUR);
}

SF_VIRTUAL_IO descriptor_io = {descriptor_length, descriptor_seek, descriptor_read, descriptor_write,
                               descriptor_tell};

int sndfile_subformat(const PcmFormat &format)
{
    if (format.is_float)
        return format.bytes_per_sample == 4 ? SF_FORMAT_FLOAT : 0;
    switch (format.bytes_per_sample) {
    case 1:
        return SF_FORMAT_PCM_U8;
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

class WavSink : public Sink {
  public:
    WavSink(int fd, const PcmFormat &format, bool plain)
        : descriptor_{fd}, frame_bytes_(static_cast<size_t>(format.frame_bytes())), plain_(plain)
    {
        carry_.reserve(frame_bytes_);
    }
    ~WavSink() override
    {
        if (file_)
            sf_close(file_);
    }

    bool open(const PcmFormat &format)
    {
        SF_INFO info{};
        info.samplerate = static_cast<int>(format.sample_rate);
        info.channels = format.channels;
        info.format = (plain_ ? SF_FORMAT_WAV : SF_FORMAT_RF64) | sndfile_subformat(format);
        file_ = sf_open_virtual(&descriptor_io, SFM_WRITE, &info, &descriptor_);
        if (!file_)
            return fail();
        if (!plain_)
            sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        return true;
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
            if (!write_frames(carry_.data(), frame_bytes_))
                return false;
            carry_.clear();
        }
        const size_t whole = count - count % frame_bytes_;
        if (whole && !write_frames(bytes, whole))
            return false;
        carry_.assign(bytes + whole, bytes + count);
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
        if (sf_close(file) != 0 || descriptor_.error_number)
            return fail();
        return true;
    }

  private:
    bool write_frames(const unsigned char *bytes, size_t count)
    {
        data_bytes_ += count;
        if (plain_ && data_bytes_ > PLAIN_WAV_DATA_LIMIT) {
            error_ = "the stream holds more audio than its header says, beyond what a WAV file holds (--raw "
                     "writes it)";
            return false;
        }
        if (sf_write_raw(file_, bytes, static_cast<sf_count_t>(count)) == static_cast<sf_count_t>(count))
            return true;
        return fail();
    }

    bool fail()
    {
        error_ = descriptor_.error_number ? std::strerror(descriptor_.error_number) : sf_strerror(file_);
        return false;
    }

    Descriptor descriptor_;
    size_t frame_bytes_;
    bool plain_;
    uint64_t data_bytes_ = 0;
    SNDFILE *file_ = nullptr;
    std::vector<unsigned char> carry_;
};

class RawSink : public Sink {
  public:
    explicit RawSink(int fd) : fd_(fd) {}

    bool write(const unsigned char *bytes, size_t count) override
    {
        int error_number = 0;
        if (write_all(fd_, bytes, count, error_number))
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

} // namespace

std::unique_ptr<Sink> make_wav_sink(int fd, const PcmFormat &format, uint64_t expected_frames,
                                    std::string &error)
{
    if (format.channels <= 0 || format.sample_rate == 0 || !sndfile_subformat(format)) {
        error = "no WAV form for " + std::to_string(format.channels) + " channels of " +
                std::to_string(format.bytes_per_sample) + " bytes at " + std::to_string(format.sample_rate) +
                " Hz";
        return nullptr;
    }
    const uint64_t frame_bytes = static_cast<uint64_t>(format.frame_bytes());
    const bool plain =
        expected_frames != UNKNOWN_FRAMES && expected_frames <= PLAIN_WAV_DATA_LIMIT / frame_bytes;
    auto sink = std::make_unique<WavSink>(fd, format, plain);
    if (!sink->open(format)) {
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
