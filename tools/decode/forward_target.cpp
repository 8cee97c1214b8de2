#include "forward_target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "write_all.h"

ForwardTarget::ForwardTarget(int fd, std::vector<unsigned char> header, bool placeholders)
    : fd_(fd), header_(std::move(header)), written_header_(header_.size()), placeholders_(placeholders),
      opened_(header_.empty()), sent_(header_.size())
{
}

void ForwardTarget::truncate(uint64_t end)
{
    LogicalTarget::truncate(end);
    opened_ = true;
}

sf_count_t ForwardTarget::write(const unsigned char *bytes, sf_count_t count)
{
    size_t left = static_cast<size_t>(count);
    uint64_t at = advance(left);
    if (at < header_.size()) {
        const size_t taken = static_cast<size_t>(std::min<uint64_t>(left, header_.size() - at));
        std::memcpy(written_header_.data() + at, bytes, taken);
        at += taken;
        bytes += taken;
        left -= taken;
    }
    if (at < sent_) {
        // Only a header rewritten at the end reaches back here.
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(left, sent_ - at));
        at += dropped;
        bytes += dropped;
        left -= dropped;
    }
    if (left == 0 || !opened_)
        return count;
    if (at > sent_) {
        error_number = ESPIPE;
        return 0;
    }
    if (!send_header())
        return 0;
    if (!write_all(fd_, bytes, left, &error_number))
        return 0;
    sent_ += left;
    return count;
}

bool ForwardTarget::send_header()
{
    if (header_sent_)
        return true;
    header_sent_ = true;
    return write_all(fd_, header_.data(), header_.size(), &error_number);
}
