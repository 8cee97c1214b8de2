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
    // Creates a nameless temporary file whose bytes commit copies to standard output, for outputs
    // that must be rewritten in place before they are complete (a WAV header).
    bool create_for_standard_output();

    int descriptor() const { return fd_; }
    // Moves the finished bytes to their destination; false with error() set.
    bool commit();
    const std::string &error() const { return error_; }

  private:
    bool fail(const std::string &what);
    bool copy_to_standard_output();
    bool rename_into_place();
    void discard();

    int fd_ = -1;
    std::string path_;      // the destination; empty for standard output
    std::string temporary_; // the temporary's name while it has one
    bool replace_ = false;
    bool replacing_ = false; // the destination exists and will be replaced
    mode_t mode_ = 0666;
    std::string error_;
};

// Removes a pending temporary file when the process is interrupted, and lets writes beyond a file
// size limit fail as errors rather than end the process.
void install_output_cleanup();
