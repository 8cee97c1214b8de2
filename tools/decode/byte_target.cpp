#include "byte_target.h"

#include <unistd.h>

#include <algorithm>

sf_count_t LogicalTarget::length()
{
    return static_cast<sf_count_t>(end_);
}

sf_count_t LogicalTarget::seek(sf_count_t offset, int whence)
{
    const sf_count_t base = whence == SEEK_CUR   ? static_cast<sf_count_t>(position_)
                            : whence == SEEK_END ? static_cast<sf_count_t>(end_)
                                                 : 0;
    if (offset < -base)
        return -1;
    position_ = static_cast<uint64_t>(base + offset);
    return static_cast<sf_count_t>(position_);
}

sf_count_t LogicalTarget::tell()
{
    return static_cast<sf_count_t>(position_);
}

void LogicalTarget::truncate(uint64_t end)
{
    end_ = std::min(end_, end);
}

uint64_t LogicalTarget::advance(uint64_t count)
{
    const uint64_t at = position_;
    position_ += count;
    end_ = std::max(end_, position_);
    return at;
}

namespace {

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

} // namespace

SF_VIRTUAL_IO target_io = {target_length, target_seek, target_read, target_write, target_tell};
