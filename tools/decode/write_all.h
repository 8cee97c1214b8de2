// Writing to a file descriptor.
#pragma once

#include <cstddef>

// Writes all count bytes to fd, again after an interrupted write; false when a write fails, with
// its reason (errno, or EIO for a write that took nothing) in error_number when one is given.
bool write_all(int fd, const void *bytes, size_t count, int *error_number = nullptr);
