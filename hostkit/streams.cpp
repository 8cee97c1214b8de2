#include "streams.h"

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
    if (position > bytes_.size())
        return 0;
    position_ = static_cast<size_t>(position);
    return 1;
}

unsigned long TalvernMemoryStream::ReadBytes(unsigned long count, void *destination)
{
    ++read_calls_;
    size_t n = std::min<size_t>(count, bytes_.size() - position_);
    if (max_chunk_)
        n = std::min<size_t>(n, max_chunk_);
    if (n)
        std::memcpy(destination, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

bool read_whole_file(const char *path, std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return false;
    bytes.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}
