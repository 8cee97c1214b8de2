// An ID3v2 tag that some tools put before a WavPack stream: passed over by its header's size
// before the stream reaches the plug-in, whose own search would pass over at most 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TalvernStream.h"

// The source as the plug-in is to read it: a leading ID3v2 tag, when the source starts with one,
// is read and dropped as the first bytes are asked for; any other first bytes are delivered as
// they are. The tag may be of any size the header gives (up to 256 MiB and its footer): it is
// passed over as far as the input goes.
class LeadingTagSkip : public TalvernStream {
  public:
    explicit LeadingTagSkip(TalvernStream &source) : source_(source) {}

    unsigned long long GetSize() override { return source_.GetSize(); }
    unsigned long long GetPosition() override { return position_; }
    int SeekToPosition(unsigned long long) override { return 0; }
    unsigned long ReadBytes(unsigned long count, void *destination) override;

    // The bytes of the tag passed over (header, body and footer), 0 when the source has none.
    uint64_t skipped() const { return skipped_; }
    // The tag's 10-byte header, empty when there was none: what the refused input starts with.
    const std::vector<uint8_t> &tag_header() const { return tag_header_; }

  private:
    void look_at_start();

    TalvernStream &source_;
    bool looked_ = false;
    std::vector<uint8_t> start_; // first bytes read that are not a tag, delivered before the source
    size_t start_delivered_ = 0;
    std::vector<uint8_t> tag_header_;
    uint64_t skipped_ = 0;
    unsigned long long position_ = 0;
};
