// The APEv2 items as FLAC holds them: Vorbis comments by a table of keys, the corpus files' tags
// in full, and cover art as pictures of the right type, MIME type and size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tag_fixtures.h"
#include "test_support.h"
#include "vorbis_tags.h"

namespace {

using Comments = std::vector<std::pair<std::string, std::string>>;

ApeItem text_item(const std::string &key, const std::string &value)
{
    return {key, value, true, static_cast<uint32_t>(value.size())};
}

ApeItem binary_item(const std::string &key, const std::string &value)
{
    return {key, value, false, static_cast<uint32_t>(value.size())};
}

Comments pairs(const std::vector<VorbisComment> &comments)
{
    Comments result;
    for (const VorbisComment &comment : comments)
        result.emplace_back(comment.name, comment.value);
    return result;
}

std::vector<ApeItem> corpus_items(const std::string &file)
{
    std::vector<ApeItem> items;
    std::string problem;
    const int fd = open((corpus_dir() + "/" + file).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << file;
    EXPECT_EQ(read_ape_tag(fd, items, problem), TagFound::found) << file << ": " << problem;
    close(fd);
    return items;
}

} // namespace

TEST(VorbisTags, EachKeyMapsToItsVorbisNames)
{
    const struct {
        std::vector<ApeItem> items;
        Comments comments;
    } cases[] = {
        {{text_item("Title", "Song")}, {{"TITLE", "Song"}}},
        {{text_item("Year", "2019")}, {{"DATE", "2019"}}},
        {{text_item("YEAR", "2019")}, {{"DATE", "2019"}}},
        {{text_item("Track", "2/10")}, {{"TRACKNUMBER", "2"}, {"TRACKTOTAL", "10"}}},
        {{text_item("track", "02 / 10")}, {{"TRACKNUMBER", "02"}, {"TRACKTOTAL", "10"}}},
        {{text_item("Track", "7")}, {{"TRACKNUMBER", "7"}}},
        {{text_item("Track", "/12")}, {{"TRACKTOTAL", "12"}}},
        {{text_item("Disc", "1/2")}, {{"DISCNUMBER", "1"}, {"DISCTOTAL", "2"}}},
        {{text_item("DISC", "3")}, {{"DISCNUMBER", "3"}}},
        {{text_item("Album Artist", "Various")}, {{"ALBUMARTIST", "Various"}}},
        {{text_item("album artist", "Various")}, {{"ALBUMARTIST", "Various"}}},
        {{text_item("Replaygain_Track_Gain", "+9.27 dB")}, {{"REPLAYGAIN_TRACK_GAIN", "+9.27 dB"}}},
        {{text_item("REPLAYGAIN_ALBUM_PEAK", "1.099")}, {{"REPLAYGAIN_ALBUM_PEAK", "1.099"}}},
        {{text_item("Composer", "Fourier")}, {{"COMPOSER", "Fourier"}}},
        {{text_item("musicbrainz_trackid", "8b88")}, {{"MUSICBRAINZ_TRACKID", "8b88"}}},
        {{text_item("Subtitle (Live)", "x")}, {{"SUBTITLE (LIVE)", "x"}}},
        // Vorbis names have no '=' or '~'.
        {{text_item("Odd=Key~", "x")}, {{"ODD_KEY_", "x"}}},
        // Each value its own comment; empty values are none.
        {{text_item("Artist", std::string("piman\0jzig", 10))}, {{"ARTIST", "piman"}, {"ARTIST", "jzig"}}},
        {{text_item("Composer", std::string("A\0\0B\0", 5))}, {{"COMPOSER", "A"}, {"COMPOSER", "B"}}},
        {{text_item("Track", std::string("1/2\0"
                                         "3/4",
                                         7))},
         {{"TRACKNUMBER", "1"}, {"TRACKTOTAL", "2"}, {"TRACKNUMBER", "3"}, {"TRACKTOTAL", "4"}}},
        {{text_item("Comment", "")}, {}},
        // A comment given twice is kept once; the same name with another value is kept.
        {{text_item("Year", "2001"), text_item("Date", "2001"), text_item("date", "2002")},
         {{"DATE", "2001"}, {"DATE", "2002"}}},
        // Text that is not UTF-8 (an APEv1 tag's Latin-1) is converted; UTF-8 is kept.
        {{text_item("Title", "Caf\xE9")}, {{"TITLE", "Caf\xC3\xA9"}}},
        {{text_item("Title", "Caf\xC3\xA9")}, {{"TITLE", "Caf\xC3\xA9"}}},
        // Binary items are not text.
        {{binary_item("Cover Art (Front)", "x\0y"), binary_item("Notes", "abc")}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.items.empty() ? "" : c.items[0].key + " = " + c.items[0].value);
        EXPECT_EQ(pairs(vorbis_comments(c.items)), c.comments);
    }
}

TEST(VorbisTags, CorpusTagsBecomeEveryComment)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const struct {
        const char *file;
        Comments comments;
    } cases[] = {
        {"musictag_440Hz.wv",
         {{"TRACKNUMBER", "1"},
          {"TRACKTOTAL", "1"},
          {"DATE", "2019"},
          {"TITLE", "440Hz"},
          {"ARTIST", "Maths"},
          {"GENRE", "Analytic"},
          {"COMPILATION", "True"},
          {"COMPOSER", "Fourier"},
          {"ISRC", "uszzz0112345"},
          {"ALBUM", "Source of Sound"},
          {"ALBUMARTIST", "Various Artists"},
          {"COMMENT", "sin(2 * pi * 440 * t)"},
          {"LYRICS", "And malt does more than Milton can.\nTo justify God's ways to man."}}},
        // Its date and year are the same, and so are its disc and discnumber.
        {"mediafile_full.wv",
         {{"BPM", "6"},
          {"DISCNUMBER", "4"},
          {"PART", "4"},
          {"DISCC", "5"},
          {"TRACKC", "3"},
          {"DATE", "2001"},
          {"TITLE", "full"},
          {"DISCTOTAL", "5"},
          {"TRACKNUMBER", "02"},
          {"TRACKTOTAL", "03"},
          {"TOTALDISCS", "5"},
          {"TRACKTOTAL", "3"},
          {"COMPILATION", "1"},
          {"TOTALTRACKS", "3"},
          {"ALBUM", "the album"},
          {"GENRE", "the genre"},
          {"LABEL", "the label"},
          {"ARTIST", "the artist"},
          {"LYRICS", "the lyrics"},
          {"PUBLISHER", "the label"},
          {"COMMENT", "the comments"},
          {"COMPOSER", "the composer"},
          {"GROUPING", "the grouping"},
          {"MUSICBRAINZ_ALBUMID", "9e873859-8aa4-4790-b985-5a953e8ef628"},
          {"MUSICBRAINZ_TRACKID", "8b882575-08a5-4452-a7a7-cbb8a1531f9e"},
          {"MUSICBRAINZ_ARTISTID", "7cf0ea9d-86b9-4dad-ba9e-2355a64899ea"},
          {"MUSICBRAINZ_RELEASETRACKID", "c29f3a57-b439-46fd-a2e2-93776b1371e0"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<ApeItem> items = corpus_items(c.file);
        EXPECT_EQ(pairs(vorbis_comments(items)), c.comments);
    }
    // The one picture of musictag_440Hz.wv: its front cover, a JPEG of 314x314.
    const std::vector<Picture> pictures = cover_pictures(corpus_items("musictag_440Hz.wv"));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].type, 3u);
    EXPECT_EQ(pictures[0].mime_type, "image/jpeg");
    EXPECT_EQ(pictures[0].description, "Cover Art (Front).jpg");
    EXPECT_EQ(pictures[0].width, 314u);
    EXPECT_EQ(pictures[0].height, 314u);
    EXPECT_EQ(pictures[0].data.size(), 13042u - sizeof "Cover Art (Front).jpg");
    EXPECT_EQ(pictures[0].data.substr(0, 3), "\xFF\xD8\xFF");
}

TEST(VorbisTags, ImageTypesComeFromTheirBytes)
{
    const struct {
        std::string bytes;
        const char *mime_type;
    } cases[] = {
        {tiny_png(), "image/png"},
        {tiny_jpeg(), "image/jpeg"},
        {"GIF89a\x01\x00\x01\x00\x80\x00\x00", "image/gif"},
        {"GIF87a\x01\x00", "image/gif"},
        {"BM\x3a\0\0\0", "image/bmp"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("II*\0\x08\0\0\0", 8), "image/tiff"},
        {std::string("MM\0*\0\0\0\x08", 8), "image/tiff"},
        {"\x89PNG", ""},
        {"\xFF\xD8", ""},
        {"RIFF\x10\0\0\0WAVE", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(image_mime_type(c.bytes), c.mime_type) << c.bytes;
}

TEST(VorbisTags, CoverArtBecomesPicturesOfItsType)
{
    const std::string png = tiny_png(), jpeg = tiny_jpeg();
    const std::string gif = std::string("GIF89a\x05\x00\x07\x00\x82\x00\x00", 13);
    // A 32x32 PNG: the only kind that FLAC takes as the standard file icon.
    std::string icon = png;
    icon[19] = 32;
    icon[23] = 32;
    const std::vector<ApeItem> items = {
        binary_item("Cover Art (Front)", std::string("front.png\0", 10) + png),
        binary_item("COVER ART (BACK)", std::string("back.jpg\0", 9) + jpeg),
        binary_item("Cover Art (Band Logotype)", gif), // no file name before the image
        binary_item("Cover Art (Png Icon)", std::string("i.png\0", 6) + icon),
        binary_item("Cover Art (Png Icon)", std::string("j.jpg\0", 6) + jpeg), // not a PNG: another icon
        binary_item("Cover Art (Icon)", std::string("k.png\0", 6) + png),      // a second other icon
        binary_item("Cover Art (Whatever)", std::string("w\0", 2) + "not an image"),
        binary_item("Cover Art (Media)", std::string("empty\0", 6)), // no image: none
        text_item("Cover Art (Front)", "a text item is no picture"),
        binary_item("Cover Art", png), // no type in brackets: not cover art
    };
    const struct {
        uint32_t type;
        const char *mime_type;
        const char *description;
        uint32_t width, height, depth, colors;
        std::string data;
    } expected[] = {
        {3, "image/png", "front.png", 2, 3, 24, 0, png},
        {4, "image/jpeg", "back.jpg", 8, 8, 8, 0, jpeg},
        {19, "image/gif", "", 5, 7, 24, 8, gif},
        {1, "image/png", "i.png", 32, 32, 24, 0, icon},
        {2, "image/jpeg", "j.jpg", 8, 8, 8, 0, jpeg},
        {0, "image/png", "k.png", 2, 3, 24, 0, png},
        {0, "application/octet-stream", "w", 0, 0, 0, 0, "not an image"},
    };
    const std::vector<Picture> pictures = cover_pictures(items);
    ASSERT_EQ(pictures.size(), std::size(expected));
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].type, expected[i].type);
        EXPECT_EQ(pictures[i].mime_type, expected[i].mime_type);
        EXPECT_EQ(pictures[i].description, expected[i].description);
        EXPECT_EQ(pictures[i].width, expected[i].width);
        EXPECT_EQ(pictures[i].height, expected[i].height);
        EXPECT_EQ(pictures[i].depth, expected[i].depth);
        EXPECT_EQ(pictures[i].colors, expected[i].colors);
        EXPECT_TRUE(pictures[i].data == expected[i].data);
    }
    EXPECT_TRUE(is_cover_art(items[0]));
    EXPECT_FALSE(is_cover_art(items[8]));
    EXPECT_FALSE(is_cover_art(items[9]));
}

TEST(VorbisTags, DamagedImageHeadersGiveNoSize)
{
    // Headers cut short or lying about their lengths: the MIME type stands, the size is unknown.
    const std::string jpeg = tiny_jpeg();
    std::string runaway = jpeg;
    runaway[4] = '\xFF'; // the first segment claims 65 KB
    for (const std::string &image : {tiny_png().substr(0, 20), jpeg.substr(0, 95), runaway,
                                     std::string("\xFF\xD8\xFF\xC0\x00", 5), std::string("GIF89a", 6)}) {
        const std::vector<Picture> pictures = cover_pictures({binary_item("Cover Art (Front)", image)});
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_NE(pictures[0].mime_type, "application/octet-stream");
        EXPECT_EQ(pictures[0].width, 0u);
        EXPECT_EQ(pictures[0].height, 0u);
    }
}
