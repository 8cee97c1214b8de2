#include "whole_frame_sink.h"

#include <algorithm>

WholeFrameSink::WholeFrameSink(size_t frame_bytes) : frame_bytes_(frame_bytes)
{
    carry_.reserve(frame_bytes_);
}

bool WholeFrameSink::write(const unsigned char *bytes, size_t count)
{
    if (!carry_.empty()) {
        const size_t taken = std::min(count, frame_bytes_ - carry_.size());
        carry_.insert(carry_.end(), bytes, bytes + taken);
        bytes += taken;
        count -= taken;
        if (carry_.size() < frame_bytes_)
            return true;
        if (!write_frames(carry_.data(), 1))
            return false;
        carry_.clear();
    }
    const size_t frames = count / frame_bytes_;
    if (frames && !write_frames(bytes, frames))
        return false;
    carry_.assign(bytes + frames * frame_bytes_, bytes + count);
    return true;
}

bool WholeFrameSink::ended_on_a_frame()
{
    if (carry_.empty())
        return true;
    error_ = "the decoded audio ended inside a frame";
    return false;
}
