// Reading decoded audio allocates nothing: this binary replaces the global allocation
// functions, which the plug-in module resolves to as well, and counts their calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "manifest.h"
#include "streams.h"
#include "test_support.h"

namespace {

unsigned long allocations;

void *counted_allocation(std::size_t size)
{
    ++allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *counted_aligned_allocation(std::size_t size, std::align_val_t alignment)
{
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    if (void *p = std::aligned_alloc(align, (size + align - 1) / align * align))
        return p;
    throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t size)
{
    return counted_allocation(size);
}
void *operator new[](std::size_t size)
{
    return counted_allocation(size);
}
void *operator new(std::size_t size, std::align_val_t alignment)
{
    return counted_aligned_allocation(size, alignment);
}
void *operator new[](std::size_t size, std::align_val_t alignment)
{
    return counted_aligned_allocation(size, alignment);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

namespace {

// Allocations made by binding the bytes to a codec and reading everything in 4096-byte pieces;
// the codec itself and the destination are allocated before counting starts.
unsigned long allocations_of_whole_decode(const std::vector<uint8_t> &bytes, unsigned long *delivered)
{
    TalvernMemoryStream input(bytes);
    TalvernAudioCodec *codec = loaded_plugin().CreateCodec();
    std::vector<unsigned char> destination(4096);
    TalvernStream *face = codec;

    const unsigned long before = allocations;
    *delivered = 0;
    if (codec->SetInputStream(&input))
        for (unsigned long got = destination.size(); got == destination.size();) {
            got = face->ReadBytes(destination.size(), destination.data());
            *delivered += got;
        }
    const unsigned long counted = allocations - before;
    loaded_plugin().DestroyCodec(codec);
    return counted;
}

// One stereo 16-bit block of 3000 silent frames: a zero run of 6000 values.
const std::vector<uint8_t> silent_block = {
    'w',  'v',  'p',  'k',  0x1E, 0x00, 0x00, 0x00, 0x07, 0x04, 0x00, 0x00, 0xB8,
    0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB8, 0x0B, 0x00, 0x00, 0x01, 0x18,
    0x80, 0x04, 0x3F, 0x61, 0x57, 0x95, 0x0A, 0x02, 0xFF, 0x1F, 0xDC, 0x01,
};

} // namespace

// The counting is in force for the module's own allocations: creating a codec takes some.
TEST(Allocation, CountsTheModulesAllocations)
{
    const unsigned long before = allocations;
    TalvernAudioCodec *codec = loaded_plugin().CreateCodec();
    EXPECT_GE(allocations - before, 2u) << "the codec object and its record";
    loaded_plugin().DestroyCodec(codec);
}

TEST(Allocation, BindingAndReadingAllocateNothing)
{
    unsigned long delivered = 0;
    EXPECT_EQ(allocations_of_whole_decode(silent_block, &delivered), 0u);
    EXPECT_EQ(delivered, 3000u * 4);
}

TEST(Allocation, CorpusDecodesAllocateNothing)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    for (const ManifestRow &row : read_manifest(corpus_dir())) {
        if (!row.opens)
            continue;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(read_whole_file(row.path.c_str(), bytes)) << row.file;
        unsigned long delivered = 0;
        EXPECT_EQ(allocations_of_whole_decode(bytes, &delivered), 0u) << row.file;
        EXPECT_EQ(delivered, uint64_t{row.frames} * row.num_channels * row.bytes_per_sample) << row.file;
    }
}
