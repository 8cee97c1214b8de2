// The APEv2 tag's items as the other formats hold them: every text item as Vorbis comments and
// every cover art item as a FLAC picture for FLAC, the few fields libsndfile writes for WAV and
// AIFF. Each key's mapping is here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ape_tag.h"
#include "sinks.h"

struct VorbisComment {
    std::string name;  // ASCII, no '='
    std::string value; // UTF-8
};

// A picture as FLAC's PICTURE block holds it; type is the ID3v2 picture type (3: front cover).
struct Picture {
    uint32_t type = 0;
    std::string mime_type;
    std::string description;
    uint32_t width = 0, height = 0, depth = 0, colors = 0; // 0 where the image's header gives none
    std::string data;
};

// The Vorbis name of an APEv2 key (any case): Year is DATE, "Album Artist" ALBUMARTIST, Track
// TRACKNUMBER and Disc DISCNUMBER; any other key upper-cased, with '=' and '~' (which Vorbis
// names lack) as '_'.
std::string vorbis_name(const std::string &ape_key);

// Every text item as comments: each value of a multi-value item its own comment; Track and Disc
// values "N/M" split into the number and its total (TRACKTOTAL, DISCTOTAL); text that is not UTF-8
// read as Latin-1; a comment that repeats an earlier one (Year and Date both 2001) given once.
std::vector<VorbisComment> vorbis_comments(const std::vector<ApeItem> &items);

// Every "Cover Art (...)" item as a picture of its type, its MIME type and size from the image's
// own bytes; the file name that precedes the image in the item becomes the description.
std::vector<Picture> cover_pictures(const std::vector<ApeItem> &items);

// Whether the item is cover art ("Cover Art (Front)", any case), which FLAC outputs hold as a picture.
bool is_cover_art(const ApeItem &item);

// The MIME type of an image from its first bytes: PNG, JPEG, GIF, BMP, WebP, TIFF; "" for others.
std::string image_mime_type(const std::string &bytes);

// The text items that libsndfile's formats hold (WAV's LIST/INFO, AIFF's few): Title, Artist,
// Album, Date (Year or Date), Track (as written, "2/10"), Genre, Comment, the first of each;
// several values of one item joined by "; ".
std::vector<TagText> tag_texts(const std::vector<ApeItem> &items);
