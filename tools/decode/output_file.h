// Outputs that never replace anything with a partial file: the bytes go to a temporary file, which
// becomes the output only once it is complete and is removed on any failure or interruption.
#pragma once

#include <sys/stat.h>

#include <string>

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // Removes the temporary file unless it was committed.
    ~OutputFile();

    // Creates a temporary file in the folder of path, to become path. An existing path is refused
    // unless replace is set, and is never replaced when it is not a regular file.
    bool create_beside(const std::string &path, bool replace);
    // Opens a destination that is written as it is, strictly forward: standard output for "-", or
    // an existing device or FIFO (/dev/null, /dev/stdout). A terminal is refused: the audio is
    // binary.
    bool open_stream(const std::string &path);
    // For a stream opened by open_stream: the output goes first to a nameless temporary file in
    // $TMPDIR (or /tmp), whose bytes commit copies to the stream, for outputs that are rewritten in
    // place before they are complete (a header counting audio of unknown length).
    bool stage();

    int descriptor() const { return fd_; }
    // Whether the descriptor can be rewritten in place (a file, not a stream).
    bool seekable() const { return stream_fd_ < 0 || staged_; }
    // Where a failed write went, for its report: the path, "standard output", or the staging file's
    // folder.
    std::string where() const;
    // Moves the finished bytes to their destination; false with error() set.
    bool commit();
    const std::string &error() const { return error_; }

  private:
    bool fail(const std::string &what);
    bool copy_to_stream();
    bool rename_into_place();
    void discard();

    int fd_ = -1;
    int stream_fd_ = -1;        // the stream of open_stream
    bool stream_owned_ = false; // opened here, closed with the output
    bool staged_ = false;
    std::string stream_name_; // "standard output" or the device's path
    std::string staging_folder_;
    std::string path_;      // the destination of create_beside
    std::string temporary_; // the temporary's name while it has one
    bool replace_ = false;
    bool replacing_ = false; // the destination exists and will be replaced
    mode_t mode_ = 0666;
    std::string error_;
};

// Removes a pending temporary file when a signal would end the process, and lets writes beyond a
// file size limit fail as errors rather than end the process.
void install_output_cleanup();

// A batch's parent makes the temporary file of a child's output before the child starts, so that
// it knows the name whatever ends the child (SIGKILL included) and can remove it: the name, or ""
// when none can be made there (the child then meets the cause itself).
std::string prepare_temporary(const std::string &path);
// In the child: the prepared file is the one create_beside(path) writes; removed on a signal.
void adopt_temporary(const std::string &path, const std::string &temporary);
// In the child at its end: the prepared file is removed if create_beside did not take it.
void drop_adopted_temporary();
