#include "descriptor_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "write_all.h"

sf_count_t DescriptorTarget::length()
{
    struct stat info;
    return fstat(fd_, &info) == 0 ? info.st_size : -1;
}

sf_count_t DescriptorTarget::seek(sf_count_t offset, int whence)
{
    return lseek(fd_, offset, whence);
}

sf_count_t DescriptorTarget::write(const unsigned char *bytes, sf_count_t count)
{
    return write_all(fd_, bytes, static_cast<size_t>(count), &error_number) ? count : 0;
}

sf_count_t DescriptorTarget::tell()
{
    return lseek(fd_, 0, SEEK_CUR);
}

void DescriptorTarget::truncate(uint64_t end)
{
    if (ftruncate(fd_, static_cast<off_t>(end)) != 0)
        error_number = errno;
}
