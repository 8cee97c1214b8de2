#include "leading_tag.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t ID3_HEADER_SIZE = 10;
constexpr uint8_t ID3_FOOTER_PRESENT = 0x10;

unsigned long read_fully(TalvernStream &source, uint8_t *bytes, unsigned long count)
{
    unsigned long done = 0;
    while (done < count) {
        const unsigned long got = source.ReadBytes(count - done, bytes + done);
        if (got == 0)
            break;
        done += std::min(got, count - done);
    }
    return done;
}

// The bytes the tag takes after its header (body and footer), from the header's synchsafe size;
// false for bytes that are no ID3v2 header (a version byte of 0xFF or a size byte with its top
// bit set cannot be one).
bool id3_tag_size(const uint8_t *header, uint64_t &size)
{
    if (std::memcmp(header, "ID3", 3) != 0 || header[3] == 0xFF || header[4] == 0xFF)
        return false;
    size = 0;
    for (int i = 6; i < 10; ++i) {
        if (header[i] & 0x80)
            return false;
        size = size << 7 | header[i];
    }
    if (header[5] & ID3_FOOTER_PRESENT)
        size += ID3_HEADER_SIZE;
    return true;
}

} // namespace

void LeadingTagSkip::look_at_start()
{
    looked_ = true;
    start_.resize(ID3_HEADER_SIZE);
    start_.resize(read_fully(source_, start_.data(), ID3_HEADER_SIZE));
    uint64_t size = 0;
    if (start_.size() < ID3_HEADER_SIZE || !id3_tag_size(start_.data(), size))
        return;
    tag_header_.swap(start_);
    skipped_ = ID3_HEADER_SIZE;
    uint8_t discarded[65536];
    while (size > 0) {
        const auto piece = static_cast<unsigned long>(std::min<uint64_t>(size, sizeof discarded));
        const unsigned long got = read_fully(source_, discarded, piece);
        skipped_ += got;
        size -= got;
        if (got < piece)
            break;
    }
}

unsigned long LeadingTagSkip::ReadBytes(unsigned long count, void *destination)
{
    if (!looked_)
        look_at_start();
    auto *out = static_cast<uint8_t *>(destination);
    const size_t from_start = std::min<size_t>(count, start_.size() - start_delivered_);
    if (from_start) {
        std::memcpy(out, start_.data() + start_delivered_, from_start);
        start_delivered_ += from_start;
    }
    unsigned long done = static_cast<unsigned long>(from_start);
    if (done < count)
        done += source_.ReadBytes(count - done, out + done);
    position_ += done;
    return done;
}
