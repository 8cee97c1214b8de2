/*
 * Implements the input streams over a file, memory, a descriptor and a replayed source, plus a
 * helper that loads a whole file. The file, descriptor and replay streams loop over short reads,
 * since a codec takes a short count for the end of data; the memory stream can be told to deliver
 * short counts. The replay stream wraps another stream and moves one way through its states: it
 * keeps what it reads, serves that again after replay(), then passes the source through.
 */
#include "streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

TalvernFileStream::TalvernFileStream(const char *path) : file_(std::fopen(path, "rb")) {}

TalvernFileStream::~TalvernFileStream()
{
    if (file_)
        std::fclose(file_);
}

unsigned long long TalvernFileStream::GetSize()
{
    if (!file_)
        return 0;
    // The size is found by seeking to the end and back to the old position. On a pipe these calls
    // fail, nothing moves and the result is 0.
    long here = std::ftell(file_);
    std::fseek(file_, 0, SEEK_END);
    long end = std::ftell(file_);
    std::fseek(file_, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<unsigned long long>(end);
}

unsigned long long TalvernFileStream::GetPosition()
{
    long here = file_ ? std::ftell(file_) : 0;
    return here < 0 ? 0 : static_cast<unsigned long long>(here);
}

int TalvernFileStream::SeekToPosition(unsigned long long position)
{
    return file_ && std::fseek(file_, static_cast<long>(position), SEEK_SET) == 0;
}

// A short count tells a codec that the data has ended, so the read goes on until it has the
// whole count or the file has truly ended: a read interrupted by a signal is taken up again.
unsigned long TalvernFileStream::ReadBytes(unsigned long count, void *destination)
{
    if (!file_)
        return 0;
    auto *out = static_cast<unsigned char *>(destination);
    unsigned long got = 0;
    while (got < count) {
        got += std::fread(out + got, 1, count - got, file_);
        // Short of the count, the file has ended or failed: only an interrupted read is retried.
        if (got == count || std::feof(file_) || errno != EINTR)
            break;
        // The interrupted read left the error indicator set; it is cleared before the next
        // attempt.
        std::clearerr(file_);
    }
    return got;
}

TalvernMemoryStream::TalvernMemoryStream(std::vector<uint8_t> bytes, unsigned long max_chunk)
    : bytes_(std::move(bytes)), max_chunk_(max_chunk)
{
}

TalvernMemoryStream::TalvernMemoryStream(const void *bytes, size_t size, unsigned long max_chunk)
    : bytes_(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + size),
      max_chunk_(max_chunk)
{
}

int TalvernMemoryStream::SeekToPosition(unsigned long long position)
{
    // The end itself is a valid position. Refusing anything beyond keeps position_ within the
    // size, so the subtraction in ReadBytes cannot wrap.
    if (position > bytes_.size())
        return 0;
    position_ = static_cast<size_t>(position);
    return 1;
}

unsigned long TalvernMemoryStream::ReadBytes(unsigned long count, void *destination)
{
    ++read_calls_;
    // With 10 bytes, position 8 and count 5, n is 2; at the end it is 0.
    size_t n = std::min<size_t>(count, bytes_.size() - position_);
    if (max_chunk_)
        n = std::min<size_t>(n, max_chunk_);
    // An empty vector's data() may be null, which memcpy must not be given even for no bytes.
    if (n)
        std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

namespace {

// What one system read asks for: large enough that the engine's small reads cost no system calls.
constexpr size_t DESCRIPTOR_READ_SIZE = 65536;

} // namespace

TalvernDescriptorStream::TalvernDescriptorStream(int fd, bool owned)
    : fd_(fd), owned_(owned), buffer_(DESCRIPTOR_READ_SIZE)
{
}

TalvernDescriptorStream::~TalvernDescriptorStream()
{
    if (owned_ && fd_ >= 0)
        close(fd_);
}

unsigned long long TalvernDescriptorStream::GetSize()
{
    struct stat info;
    // st_size is used for regular files only; a pipe, or a failed fstat, gives 0.
    return fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<unsigned long long>(info.st_size)
                                                           : 0;
}

// Called only once the buffer is used up, as it overwrites it from the start. End of data and
// failure both set ended_ for good, so a terminal is not read again after its end; error_ tells
// the two apart.
bool TalvernDescriptorStream::refill()
{
    for (;;) {
        const ssize_t got = read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error_ = got < 0 ? errno : 0;
            ended_ = true;
            return false;
        }
        start_ = 0;
        end_ = static_cast<size_t>(got);
        return true;
    }
}

unsigned long TalvernDescriptorStream::ReadBytes(unsigned long count, void *destination)
{
    auto *out = static_cast<uint8_t *>(destination);
    unsigned long done = 0;
    // Buffered bytes go first. If a pipe brings 10 bytes a read, a request for 25 takes 10, 10 and
    // 5, and the other 5 wait for the next call.
    while (done < count && (start_ < end_ || (!ended_ && refill()))) {
        const size_t n = std::min<size_t>(count - done, end_ - start_);
        std::memcpy(out + done, buffer_.data() + start_, n);
        start_ += n;
        done += static_cast<unsigned long>(n);
    }
    delivered_ += done;
    return done;
}

// The source is held by reference and must outlive this stream.
TalvernReplayStream::TalvernReplayStream(TalvernStream &source, size_t limit) : source_(source), limit_(limit)
{
}

bool TalvernReplayStream::replay()
{
    // A replay can be started only once, since the state never returns to keeping.
    if (overflowed_ || state_ != State::keeping)
        return false;
    state_ = State::replaying;
    position_ = 0;
    return true;
}

unsigned long TalvernReplayStream::read_source(unsigned long count, uint8_t *destination)
{
    unsigned long done = 0;
    while (done < count) {
        // Only a count of 0 ends the loop: a source giving 3 bytes at a time fills a request for 8
        // as 3, 3 and 2.
        const unsigned long got = source_.ReadBytes(count - done, destination + done);
        if (got == 0)
            break;
        done += std::min(got, count - done);
    }
    return done;
}

void TalvernReplayStream::keep(const uint8_t *bytes, unsigned long count)
{
    // kept_ never exceeds limit_, so this cannot wrap. With limit 10, 8 kept and 5 arriving, 2 are
    // kept and overflowed_ is set; filling the limit exactly is no overflow.
    const size_t room = limit_ - kept_.size();
    if (count > room)
        overflowed_ = true;
    kept_.insert(kept_.end(), bytes, bytes + std::min<size_t>(count, room));
}

unsigned long TalvernReplayStream::ReadBytes(unsigned long count, void *destination)
{
    auto *out = static_cast<uint8_t *>(destination);
    unsigned long done = 0;
    if (state_ == State::replaying) {
        const size_t n = std::min<size_t>(count, kept_.size() - static_cast<size_t>(position_));
        if (n)
            std::memcpy(out, kept_.data() + position_, n);
        done = static_cast<unsigned long>(n);
        // Once the last kept byte is served, swapping with an empty vector frees the memory, which
        // clear() need not do. Nothing kept also ends the replay here, on the first read.
        if (position_ + n == kept_.size()) {
            state_ = State::passing;
            std::vector<uint8_t>().swap(kept_);
        }
    }
    // One request may span both parts: with 10 kept, position 8 and count 5, 2 bytes come from
    // kept_ and 3 from the source. The state is already passing by then, so those 3 are not kept.
    if (done < count) {
        const unsigned long got = read_source(count - done, out + done);
        if (state_ == State::keeping)
            keep(out + done, got);
        done += got;
    }
    position_ += done;
    return done;
}

bool read_whole_file(const char *path, std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return false;
    // A file that cannot be opened leaves bytes untouched; a read that fails midway returns false
    // with the part read so far in it.
    bytes.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error, so ferror decides, and it must be asked
    // before fclose. An empty file succeeds with no bytes.
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}
