// The APEv2 tag reader: tags built here byte by byte, damaged in chosen ways, and the corpus files'.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ape_tag.h"
#include "vorbis_tags.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, so 2000 goes out as D0 07 00 00.
void put32(Bytes &bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct Item {
    std::string key;
    std::string value;
    // 2 marks a binary value, as in the cover item below; 0 is text.
    uint32_t flags = 0;
};

// Lays out each item as value size, flags, key, a zero byte and the value. The value has no
// terminator, so its size alone tells where the next item starts: Title takes 4 + 4 + 5 + 1 + 5 =
// 19 bytes.
Bytes item_bytes(const std::vector<Item> &items)
{
    Bytes bytes;
    for (const Item &item : items) {
        put32(bytes, static_cast<uint32_t>(item.value.size()));
        put32(bytes, item.flags);
        bytes.insert(bytes.end(), item.key.begin(), item.key.end());
        bytes.push_back(0);
        bytes.insert(bytes.end(), item.value.begin(), item.value.end());
    }
    return bytes;
}

// Header and footer share this layout, and the tests patch it by offset: version at 8, size at 12,
// count at 16, flags at 20. Zeros fill the last eight bytes.
Bytes frame(uint32_t version, uint32_t size, uint32_t count, uint32_t flags)
{
    Bytes bytes{'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    put32(bytes, version);
    put32(bytes, size);
    put32(bytes, count);
    put32(bytes, flags);
    bytes.resize(32, 0);
    return bytes;
}

// Audio-like bytes, then an APEv2 tag with header and footer.
Bytes tagged_file(const std::vector<Item> &items, bool with_header = true)
{
    const Bytes body = item_bytes(items);
    // The size covers the items and the footer but not the header: 123 bytes of sample items give
    // 155, while the whole tag takes 187 in the file.
    const uint32_t size = static_cast<uint32_t>(body.size() + 32);
    const uint32_t count = static_cast<uint32_t>(items.size());
    Bytes file(1000, 0x55);
    if (with_header) {
        // The top bit says that the tag has a header, and 0x20000000 marks this frame as the
        // header itself; the footer carries the top bit only.
        const Bytes header = frame(2000, size, count, 0xA0000000u);
        file.insert(file.end(), header.begin(), header.end());
    }
    file.insert(file.end(), body.begin(), body.end());
    const Bytes footer = frame(2000, size, count, with_header ? 0x80000000u : 0);
    file.insert(file.end(), footer.begin(), footer.end());
    return file;
}

// A value with a zero byte inside needs its explicit length, since a plain literal would end
// there. Sizes, counts and messages expected below depend on this list.
const std::vector<Item> sample_items = {{"Title", "440Hz"},
                                        {"Artist", std::string("piman\0jzig", 10)},
                                        {"Year", "2019"},
                                        {"Cover Art (Front)", std::string("\xFF\xD8\xFF\xE0", 4), 2},
                                        {"Lyrics", "line one\nline two"}};

// For input that holds the whole tag: the parser must then ask for no more bytes.
TagFound parse(const Bytes &file, std::vector<ApeItem> &items, std::string &problem)
{
    size_t needed = 0;
    const TagFound found = parse_ape_tag(file.data(), file.size(), items, needed, problem);
    EXPECT_EQ(needed, 0u);
    return found;
}

} // namespace

TEST(ApeTag, ItemsAreReadWithTheirKinds)
{
    // A 128-byte ID3v1 tag after the footer moves the footer away from the file's end, and the
    // items must still be found.
    Bytes with_id3 = tagged_file(sample_items);
    Bytes id3(128, ' ');
    std::memcpy(id3.data(), "TAG", 3);
    with_id3.insert(with_id3.end(), id3.begin(), id3.end());
    for (const Bytes &file : {tagged_file(sample_items), tagged_file(sample_items, false), with_id3}) {
        std::vector<ApeItem> items;
        std::string problem;
        ASSERT_EQ(parse(file, items, problem), TagFound::found) << problem;
        ASSERT_EQ(items.size(), 5u);
        EXPECT_EQ(items[0].key, "Title");
        EXPECT_EQ(item_summary(items[0]), "440Hz");
        // A zero byte between values shows as a semicolon, and further down a newline shows as
        // backslash n.
        EXPECT_EQ(item_summary(items[1]), "piman; jzig");
        EXPECT_FALSE(items[3].text);
        EXPECT_EQ(items[3].size, 4u);
        EXPECT_EQ(item_summary(items[3]), "binary, 4 bytes");
        EXPECT_EQ(item_summary(items[4]), "line one\\nline two");
    }
}

TEST(ApeTag, TextsForAudioFilesComeFromTheUsualKeysInAnyCase)
{
    const std::vector<ApeItem> items = {
        {"TITLE", "Song", true, 4},     {"artist", std::string("A\0B", 3), true, 3},
        {"Year", "2019", true, 4},      {"Date", "2020-01-01", true, 10},
        {"Track", "02/10", true, 5},    {"Cover Art (Front)", "", false, 100},
        {"Comment", "", true, 0},       {"Lyrics", "la la", true, 5},
        {"genre", "Analytic", true, 8}, {"Album", "Source of Sound", true, 15},
    };
    // Year and Date both stand in the list, but only the date from Year, the earlier one, is
    // expected. The cover, the empty comment and the lyrics give no text, and the rest keep their
    // order.
    const std::vector<TagText> texts = tag_texts(items);
    const std::vector<std::pair<TagField, std::string>> expected = {
        {TagField::title, "Song"},  {TagField::artist, "A; B"},    {TagField::date, "2019"},
        {TagField::track, "02/10"}, {TagField::genre, "Analytic"}, {TagField::album, "Source of Sound"}};
    ASSERT_EQ(texts.size(), expected.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].field, expected[i].first) << i;
        EXPECT_EQ(texts[i].text, expected[i].second) << i;
    }
}

TEST(ApeTag, DamageIsNamed)
{
    const Bytes good = tagged_file(sample_items);
    const size_t footer = good.size() - 32;
    // Overwrites four bytes in a fresh copy, so the cases do not affect each other. Patching the
    // footer leaves the header's numbers as they were, and the expected messages quote the
    // footer's.
    const auto changed = [&](size_t at, uint32_t value) {
        Bytes file = good;
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return file;
    };
    const size_t first_item = 1000 + 32;
    // With a count of 6 the sixth item would start where the footer does; with 4, the 32 bytes of
    // Lyrics are left over. Zeroing four bytes at 1000 breaks the header's letters while the
    // footer still announces a header.
    const struct {
        const char *name;
        Bytes file;
        std::string problem;
    } cases[] = {
        {"version", changed(footer + 8, 3000), "its version is 3000, not 1000 or 2000"},
        {"tiny size", changed(footer + 12, 8), "it gives itself 8 bytes, less than its footer"},
        {"huge size", changed(footer + 12, 64u << 20),
         "it gives itself 67108864 bytes, more than the 16 MiB read"},
        {"count", changed(footer + 16, 6), "item 6 of 6 runs past the tag's end"},
        {"fewer items", changed(footer + 16, 4), "32 bytes follow the last of its 4 items"},
        {"value size", changed(first_item, 100000), "item 1 of 5 (Title) runs past the tag's end"},
        {"header lost", changed(1000, 0), "its header is missing"},
        {"footer flags", changed(footer + 20, 0xA0000000u), "its footer is marked as a header"},
    };
    for (const auto &c : cases) {
        std::vector<ApeItem> items;
        std::string problem;
        size_t needed = 0;
        EXPECT_EQ(parse_ape_tag(c.file.data(), c.file.size(), items, needed, problem), TagFound::damaged)
            << c.name;
        EXPECT_EQ(problem, c.problem) << c.name;
    }
    Bytes bad_key = good;
    // The key starts after the item's size and flags, so this replaces the T of Title.
    bad_key[first_item + 8] = 0x01;
    std::vector<ApeItem> items;
    std::string problem;
    EXPECT_EQ(parse(bad_key, items, problem), TagFound::damaged);
    EXPECT_EQ(problem, "item 1 of 5 has a key that is not 2 to 255 printable characters");
}

TEST(ApeTag, ShortTailAsksForTheWholeTag)
{
    const Bytes file = tagged_file(sample_items);
    const size_t tag_size = file.size() - 1000;
    std::vector<ApeItem> items;
    std::string problem;
    size_t needed = 0;
    // The last 160 bytes hold the items and the footer, 155 bytes, but not the whole 187-byte tag,
    // so the parser reports the length it needs instead of damage.
    EXPECT_EQ(parse_ape_tag(file.data() + file.size() - 160, 160, items, needed, problem), TagFound::none);
    EXPECT_EQ(needed, tag_size);
    const Bytes untagged(500, 0x55);
    // needed still holds the tag's size from the call before, so this also checks that the parser
    // sets it back to 0.
    EXPECT_EQ(parse_ape_tag(untagged.data(), untagged.size(), items, needed, problem), TagFound::none);
    EXPECT_EQ(needed, 0u);
}

TEST(ApeTag, CorpusTags)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const struct {
        const char *file;
        TagFound found;
        size_t items;
    } cases[] = {
        {"musictag_440Hz.wv", TagFound::found, 13},     {"mutagen_silence-44-s.wv", TagFound::found, 10},
        {"kfilemetadata_test.wv", TagFound::found, 31}, {"taglib_infloop.wv", TagFound::damaged, 0},
        {"taglib_click.wv", TagFound::none, 0},
    };
    for (const auto &c : cases) {
        const std::string path = corpus_dir() + "/" + c.file;
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << path;
        std::vector<ApeItem> items;
        std::string problem;
        // EXPECT rather than ASSERT lets a failed case go on to close its descriptor.
        EXPECT_EQ(read_ape_tag(fd, items, problem), c.found) << c.file << ": " << problem;
        if (c.found == TagFound::found) {
            EXPECT_EQ(items.size(), c.items) << c.file;
        }
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the file's position is left alone";
        close(fd);
    }
}
