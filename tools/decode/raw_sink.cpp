// The sinks that take the bytes as they are: into a descriptor (raw PCM), or nowhere.
#include <cstring>

#include "sinks.h"
#include "write_all.h"

namespace {

class RawSink : public Sink {
  public:
    explicit RawSink(int fd) : fd_(fd) {}

    bool write(const unsigned char *bytes, size_t count) override
    {
        int error_number = 0;
        if (write_all(fd_, bytes, count, &error_number))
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

std::unique_ptr<Sink> make_raw_sink(int fd)
{
    return std::make_unique<RawSink>(fd);
}

std::unique_ptr<Sink> make_null_sink()
{
    return std::make_unique<NullSink>();
}
