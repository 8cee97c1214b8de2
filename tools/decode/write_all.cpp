/*
 * Hands the unwritten rest to write() until nothing is left, so a short write just moves the
 * pointer on and a count of 0 succeeds without a call.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const void *bytes, size_t count, int *error_number)
{
    const auto *at = static_cast<const unsigned char *>(bytes);
    while (count > 0) {
        const ssize_t written = write(fd, at, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (error_number)
                *error_number = written < 0 ? errno : EIO;
            return false;
        }
        at += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}
