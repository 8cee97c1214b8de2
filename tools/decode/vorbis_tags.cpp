#include "vorbis_tags.h"

#include <FLAC/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The APEv2 keys whose Vorbis names are not just the key upper-cased. A key with a total holds
// "N/M": the number under its name, M under the total's.
constexpr struct {
    const char *ape_key;
    const char *name;
    const char *total; // nullptr: the value is kept whole
} renamed_keys[] = {
    {"Year", "DATE", nullptr},
    {"Album Artist", "ALBUMARTIST", nullptr},
    {"Track", "TRACKNUMBER", "TRACKTOTAL"},
    {"Disc", "DISCNUMBER", "DISCTOTAL"},
};

// The picture types of "Cover Art (...)" items, by the word in the brackets (any case), as ID3v2
// and FLAC number them.
constexpr const char *cover_words[] = {
    "Other",
    "Png Icon",
    "Icon",
    "Front",
    "Back",
    "Leaflet",
    "Media",
    "Lead Artist",
    "Artist",
    "Conductor",
    "Band",
    "Composer",
    "Lyricist",
    "Recording Location",
    "During Recording",
    "During Performance",
    "Video Capture",
    "Fish",
    "Illustration",
    "Band Logotype",
    "Publisher Logotype",
};
constexpr uint32_t PICTURE_OTHER = 0;
constexpr uint32_t PICTURE_PNG_ICON = 1; // a 32x32 PNG file icon, at most one in a file
constexpr uint32_t PICTURE_ICON = 2;     // any other file icon, at most one in a file
constexpr char COVER_PREFIX[] = "Cover Art (";

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Text as Vorbis comments need it, UTF-8: an APEv1 tag may hold Latin-1.
std::string utf8_text(const std::string &text)
{
    if (FLAC__format_vorbiscomment_entry_value_is_legal(reinterpret_cast<const FLAC__byte *>(text.data()),
                                                        static_cast<uint32_t>(text.size())))
        return text;
    std::string converted;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            converted += c;
        } else {
            converted += static_cast<char>(0xC0 | (byte >> 6));
            converted += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return converted;
}

uint32_t be32(const unsigned char *bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

unsigned be16(const unsigned char *bytes)
{
    return static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
}

// Width, height, bits per pixel and palette size from the image's header, as flac reads them.
void png_size(const unsigned char *bytes, size_t size, Picture &picture)
{
    // The signature, then the IHDR chunk: length, "IHDR", width, height, bit depth, colour type.
    if (size < 26 || std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return;
    picture.width = be32(bytes + 16);
    picture.height = be32(bytes + 20);
    const unsigned bit_depth = bytes[24];
    const unsigned colour_type = bytes[25];
    if (colour_type == 3) { // a palette of 8-bit RGB entries
        picture.depth = 24;
        picture.colors = bit_depth < 16 ? 1u << bit_depth : 0;
        return;
    }
    const unsigned samples = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
    picture.depth = bit_depth * samples;
}

void jpeg_size(const unsigned char *bytes, size_t size, Picture &picture)
{
    // Segments after the start marker, each a marker and a length, until a start of frame.
    for (size_t at = 2; at + 4 <= size;) {
        if (bytes[at] != 0xFF)
            return;
        const unsigned marker = bytes[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const size_t length = be16(bytes + at + 2);
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 10 > size)
                return;
            picture.height = be16(bytes + at + 5);
            picture.width = be16(bytes + at + 7);
            picture.depth = static_cast<uint32_t>(bytes[at + 4]) * bytes[at + 9];
            return;
        }
        at += 2 + length;
    }
}

void gif_size(const unsigned char *bytes, size_t size, Picture &picture)
{
    if (size < 11)
        return;
    picture.width = bytes[6] | static_cast<uint32_t>(bytes[7]) << 8;
    picture.height = bytes[8] | static_cast<uint32_t>(bytes[9]) << 8;
    picture.depth = 24;
    if (bytes[10] & 0x80) // a global colour table
        picture.colors = 1u << ((bytes[10] & 7) + 1);
}

// The picture type of a cover art key, or false for a key that is not one.
bool cover_type(const std::string &key, uint32_t &type)
{
    const size_t prefix = sizeof COVER_PREFIX - 1;
    if (key.size() < prefix + 1 || strncasecmp(key.c_str(), COVER_PREFIX, prefix) != 0 || key.back() != ')')
        return false;
    const std::string word = key.substr(prefix, key.size() - prefix - 1);
    type = PICTURE_OTHER;
    for (uint32_t i = 0; i < std::size(cover_words); ++i)
        if (strcasecmp(word.c_str(), cover_words[i]) == 0)
            type = i;
    return true;
}

void add_comment(std::vector<VorbisComment> &comments, const std::string &name, const std::string &value)
{
    if (value.empty())
        return;
    VorbisComment comment{name, utf8_text(value)};
    const bool repeated = std::any_of(comments.begin(), comments.end(), [&](const VorbisComment &c) {
        return c.name == comment.name && c.value == comment.value;
    });
    if (!repeated)
        comments.push_back(std::move(comment));
}

} // namespace

std::string vorbis_name(const std::string &ape_key)
{
    for (const auto &key : renamed_keys)
        if (strcasecmp(ape_key.c_str(), key.ape_key) == 0)
            return key.name;
    std::string name;
    for (const char c : ape_key)
        name += c == '=' || c == '~' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::vector<VorbisComment> vorbis_comments(const std::vector<ApeItem> &items)
{
    std::vector<VorbisComment> comments;
    for (const ApeItem &item : items) {
        if (!item.text)
            continue;
        const char *total = nullptr;
        for (const auto &key : renamed_keys)
            if (strcasecmp(item.key.c_str(), key.ape_key) == 0)
                total = key.total;
        const std::string name = vorbis_name(item.key);
        for (const std::string &value : text_values(item)) {
            const size_t slash = value.find('/');
            if (!total || slash == std::string::npos) {
                add_comment(comments, name, value);
                continue;
            }
            add_comment(comments, name, trimmed(value.substr(0, slash)));
            add_comment(comments, total, trimmed(value.substr(slash + 1)));
        }
    }
    return comments;
}

bool is_cover_art(const ApeItem &item)
{
    uint32_t type;
    return !item.text && cover_type(item.key, type);
}

std::string image_mime_type(const std::string &bytes)
{
    const auto starts = [&bytes](const char *magic, size_t length, size_t at = 0) {
        return bytes.size() >= at + length && bytes.compare(at, length, magic, length) == 0;
    };
    if (starts("\x89PNG\r\n\x1A\n", 8))
        return "image/png";
    if (starts("\xFF\xD8\xFF", 3))
        return "image/jpeg";
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return "image/gif";
    if (starts("BM", 2))
        return "image/bmp";
    if (starts("RIFF", 4) && starts("WEBP", 4, 8))
        return "image/webp";
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return "image/tiff";
    return "";
}

std::vector<Picture> cover_pictures(const std::vector<ApeItem> &items)
{
    std::vector<Picture> pictures;
    bool png_icon = false, icon = false;
    for (const ApeItem &item : items) {
        Picture picture;
        if (!is_cover_art(item))
            continue;
        cover_type(item.key, picture.type);
        // The value is the image's file name, a NUL, then the image; some writers give the image alone.
        const size_t nul = item.value.find('\0');
        const bool named = nul != std::string::npos && image_mime_type(item.value).empty();
        picture.data = named ? item.value.substr(nul + 1) : item.value;
        if (named)
            picture.description = utf8_text(item.value.substr(0, nul));
        if (picture.data.empty())
            continue;
        picture.mime_type = image_mime_type(picture.data);
        const auto *bytes = reinterpret_cast<const unsigned char *>(picture.data.data());
        if (picture.mime_type == "image/png")
            png_size(bytes, picture.data.size(), picture);
        else if (picture.mime_type == "image/jpeg")
            jpeg_size(bytes, picture.data.size(), picture);
        else if (picture.mime_type == "image/gif")
            gif_size(bytes, picture.data.size(), picture);
        if (picture.mime_type.empty())
            picture.mime_type = "application/octet-stream";
        // FLAC allows one file icon of each kind, the first a 32x32 PNG.
        if (picture.type == PICTURE_PNG_ICON &&
            (png_icon || picture.mime_type != "image/png" || picture.width != 32 || picture.height != 32))
            picture.type = PICTURE_ICON;
        if (picture.type == PICTURE_ICON && icon)
            picture.type = PICTURE_OTHER;
        png_icon = png_icon || picture.type == PICTURE_PNG_ICON;
        icon = icon || picture.type == PICTURE_ICON;
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

std::vector<TagText> tag_texts(const std::vector<ApeItem> &items)
{
    static constexpr struct {
        const char *name;
        TagField field;
    } fields[] = {{"TITLE", TagField::title},    {"ARTIST", TagField::artist},     {"ALBUM", TagField::album},
                  {"DATE", TagField::date},      {"TRACKNUMBER", TagField::track}, {"GENRE", TagField::genre},
                  {"COMMENT", TagField::comment}};
    std::vector<TagText> texts;
    for (const ApeItem &item : items) {
        if (!item.text)
            continue;
        const std::string name = vorbis_name(item.key);
        std::string value;
        for (const std::string &part : text_values(item))
            value += (value.empty() ? "" : "; ") + part;
        for (const auto &field : fields) {
            const bool taken = std::any_of(texts.begin(), texts.end(),
                                           [&](const TagText &text) { return text.field == field.field; });
            if (!taken && !value.empty() && name == field.name)
                texts.push_back({field.field, value});
        }
    }
    return texts;
}
