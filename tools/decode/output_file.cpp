#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "write_all.h"

namespace {

// The temporary file that a batch's parent made for this child's output, and that output's path.
std::string adopted_output;
std::string adopted_temporary;

// umask reports the old mask only while setting a new one, hence the second call to put it back. A
// mask of 022 gives 0644.
mode_t default_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string folder_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A leading dot keeps the unfinished file out of listings; the name is cut to stay within the
// folder's name limit.
int make_temporary(const std::string &path, std::string &temporary)
{
    temporary = folder_of(path) + "/." + name_of(path).substr(0, 200) + ".XXXXXX";
    return mkstemp(temporary.data());
}

} // namespace

void install_output_cleanup()
{
    install_signal_cleanup();
}

std::string prepare_temporary(const std::string &path)
{
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return "";
    std::string temporary;
    const int fd = make_temporary(path, temporary);
    if (fd < 0)
        return "";
    close(fd);
    return temporary;
}

void adopt_temporary(const std::string &path, const std::string &temporary)
{
    adopted_output = path;
    adopted_temporary = temporary;
    set_pending_temporary(temporary);
}

void drop_adopted_temporary()
{
    if (!adopted_temporary.empty())
        unlink(adopted_temporary.c_str());
    adopted_temporary.clear();
    set_pending_temporary("");
}

namespace {

// The adopted temporary file when it is the one for path, opened; else -1 and temporary untouched.
int take_adopted(const std::string &path, std::string &temporary)
{
    if (adopted_temporary.empty() || path != adopted_output)
        return -1;
    const int fd = open(adopted_temporary.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    temporary = adopted_temporary;
    adopted_temporary.clear();
    return fd;
}

} // namespace

OutputFile::~OutputFile()
{
    discard();
}

bool OutputFile::fail(const std::string &what)
{
    error_ = what + ": " + std::strerror(errno);
    discard();
    return false;
}

void OutputFile::discard()
{
    if (fd_ >= 0 && fd_ != stream_fd_)
        close(fd_);
    fd_ = -1;
    if (stream_owned_)
        close(stream_fd_);
    stream_owned_ = false;
    stream_fd_ = -1;
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
    set_pending_temporary("");
}

bool OutputFile::create_beside(const std::string &path, bool replace)
{
    path_ = path;
    replace_ = replace;
    mode_ = default_mode();
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            error_ = path + " exists and is not a regular file";
            return false;
        }
        if (!replace) {
            error_ = path + " already exists (-f replaces it)";
            return false;
        }
        replacing_ = true;
        mode_ = existing.st_mode & 07777;
    }

    std::string temporary;
    {
        // A signal between the file's creation and its registration would leave it behind.
        const SignalsHeld held;
        fd_ = take_adopted(path, temporary);
        if (fd_ < 0)
            fd_ = make_temporary(path, temporary);
        if (fd_ >= 0)
            set_pending_temporary(temporary);
    }
    if (fd_ < 0) {
        error_ = "cannot create a file in " + folder_of(path) + ": " + std::strerror(errno);
        return false;
    }
    temporary_ = temporary;
    return true;
}

bool OutputFile::open_stream(const std::string &path)
{
    stream_name_ = path == "-" ? "standard output" : path;
    if (path == "-") {
        stream_fd_ = STDOUT_FILENO;
    } else {
        stream_fd_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (stream_fd_ < 0) {
            error_ = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        stream_owned_ = true;
    }
    fd_ = stream_fd_;
    if (isatty(stream_fd_)) {
        error_ = stream_name_ + " is a terminal: the audio is binary (-o names a file, or redirect it)";
        return false;
    }
    return true;
}

bool OutputFile::stage()
{
    const char *folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/talvern-decode.XXXXXX";
    staging_folder_ = folder_of(pattern);
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        error_ = "cannot create a staging file in " + staging_folder_ + ": " + std::strerror(errno);
        return false;
    }
    // With its name gone, the file vanishes when the descriptor closes, even if the process is
    // killed, so it needs no set_pending.
    unlink(pattern.c_str());
    fd_ = fd;
    staged_ = true;
    return true;
}

std::string OutputFile::where() const
{
    if (staged_)
        return "the staging file in " + staging_folder_ + " (for " + stream_name_ + ")";
    return stream_fd_ >= 0 ? stream_name_ : path_;
}

bool OutputFile::commit()
{
    if (stream_fd_ < 0)
        return rename_into_place();
    // An unstaged stream already has its bytes, so only the closing is left.
    if (staged_ && !copy_to_stream())
        return false;
    discard();
    return true;
}

bool OutputFile::copy_to_stream()
{
    if (lseek(fd_, 0, SEEK_SET) != 0)
        return fail("cannot read back the staging file in " + staging_folder_);
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail("cannot read back the staging file in " + staging_folder_);
        if (got == 0)
            return true;
        if (!write_all(stream_fd_, chunk, static_cast<size_t>(got)))
            return fail("cannot write " + stream_name_);
    }
}

bool OutputFile::rename_into_place()
{
    // Only a replaced file needs its successor on disk before the rename: otherwise a crash can
    // lose nothing but the new output, whose input is still there.
    if (replacing_ && fsync(fd_) != 0)
        return fail("cannot write " + path_);
    if (fchmod(fd_, mode_) != 0)
        return fail("cannot set the permissions of " + path_);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        return fail("cannot write " + path_);

    int renamed = 0;
    if (replace_) {
        renamed = rename(temporary_.c_str(), path_.c_str());
    } else {
        // No-replace renaming keeps an output that appeared meanwhile; file systems without it
        // get the same from a hard link.
        renamed = renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            renamed = link(temporary_.c_str(), path_.c_str());
            if (renamed == 0)
                unlink(temporary_.c_str());
        }
    }
    if (renamed != 0)
        return fail(errno == EEXIST ? path_ + " appeared while decoding"
                                    : "cannot rename the output to " + path_);
    temporary_.clear();
    set_pending_temporary("");
    return true;
}
