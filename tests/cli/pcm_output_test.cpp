// The output of the delivered bytes on its own: with a digest on the output thread, without one
// on the caller's; every byte in order, the digest of them all, and nothing after a failed write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pcm_digest.h"
#include "pcm_output.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t CAPACITY = 4096;

// Keeps what it is given; the write numbered failing (from 0) fails, as a full disk makes it.
class KeepingSink : public Sink {
  public:
    explicit KeepingSink(int failing = -1) : failing_(failing) {}
    bool write(const unsigned char *bytes, size_t count) override
    {
        if (writes++ == failing_) {
            error_ = "no space";
            return false;
        }
        kept.insert(kept.end(), bytes, bytes + count);
        return true;
    }
    bool finish() override { return true; }
    Bytes kept;
    int writes = 0;

  private:
    int failing_;
};

// Bytes of no pattern a lost, repeated or reordered buffer would keep.
Bytes noise(size_t count)
{
    Bytes bytes(count);
    uint32_t state = 2463534242u;
    for (unsigned char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

// Hands bytes over in buffers of the given fills, cycling, as long as the output takes them;
// returns how many bytes were handed over.
size_t hand_over_all(PcmOutput &output, const Bytes &bytes, const std::vector<size_t> &fills)
{
    size_t done = 0;
    for (size_t i = 0; done < bytes.size(); ++i) {
        unsigned char *buffer = output.free_buffer();
        if (!buffer)
            break;
        const size_t count = std::min(fills[i % fills.size()], bytes.size() - done);
        std::memcpy(buffer, bytes.data() + done, count);
        output.hand_over(count);
        done += count;
    }
    return done;
}

Bytes md5_of(const Bytes &bytes)
{
    Bytes digest(MD5_DIGEST_LENGTH);
    MD5(bytes.data(), bytes.size(), digest.data());
    return digest;
}

TEST(PcmOutput, EveryByteGoesOutInOrderAndIntoTheDigest)
{
    const Bytes bytes = noise(200 * CAPACITY + 123);
    for (const bool digested : {true, false}) {
        SCOPED_TRACE(digested ? "with a digest" : "without one");
        KeepingSink sink;
        PcmDigest digest(2);
        PcmOutput output(sink, digested ? &digest : nullptr, CAPACITY);
        EXPECT_EQ(hand_over_all(output, bytes, {CAPACITY, 1, CAPACITY - 7, 512}), bytes.size());
        EXPECT_TRUE(output.finish());
        EXPECT_TRUE(sink.kept == bytes);
        EXPECT_TRUE(!digested || digest.matches(md5_of(bytes).data()));
    }
}

// One-byte samples are delivered unsigned; the digest matches their signed form too.
TEST(PcmOutput, OneByteSamplesMatchInEitherForm)
{
    const Bytes bytes = noise(3 * CAPACITY);
    Bytes flipped = bytes;
    for (unsigned char &byte : flipped)
        byte ^= 0x80;
    for (const Bytes *stored : {&bytes, static_cast<const Bytes *>(&flipped)}) {
        KeepingSink sink;
        PcmDigest digest(1);
        PcmOutput output(sink, &digest, CAPACITY);
        hand_over_all(output, bytes, {CAPACITY});
        ASSERT_TRUE(output.finish());
        EXPECT_TRUE(digest.matches(md5_of(*stored).data()));
    }
    PcmDigest wider(2);
    wider.update(bytes.data(), bytes.size());
    EXPECT_FALSE(wider.matches(md5_of(flipped).data()));
}

// After a failed write nothing more is written: the caller is told at its next buffer or at the
// end, and the sink's error stays as the failed write left it.
TEST(PcmOutput, NothingIsWrittenAfterAFailedWrite)
{
    const Bytes bytes = noise(50 * CAPACITY);
    for (const bool digested : {true, false}) {
        for (const int failing : {0, 1, 7, 49}) {
            SCOPED_TRACE(std::string(digested ? "with a digest" : "without one") + ", write " +
                         std::to_string(failing) + " fails");
            KeepingSink sink(failing);
            PcmDigest digest(2);
            PcmOutput output(sink, digested ? &digest : nullptr, CAPACITY);
            const size_t handed = hand_over_all(output, bytes, {CAPACITY});
            EXPECT_FALSE(output.finish());
            EXPECT_EQ(sink.writes, failing + 1);
            EXPECT_TRUE(sink.kept == Bytes(bytes.begin(), bytes.begin() + failing * CAPACITY));
            EXPECT_EQ(sink.error(), "no space");
            // The caller stops within the ring's few buffers of the failure.
            EXPECT_LE(handed, (failing + 4) * CAPACITY);
        }
    }
}

} // namespace
