// Audio files read back with libsndfile, as the bytes ReadBytes delivers (little-endian, 8-bit
// unsigned), whatever the file's own byte order and sample coding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AudioFile {
    bool opened = false;
    int format = 0; // libsndfile's major | sub format
    int channels = 0;
    int sample_rate = 0;
    int64_t frames = 0;
    std::vector<uint8_t> pcm;
    std::map<std::string, std::string> tags; // title, artist, album, date, tracknumber, genre, comment
};

// bytes_per_sample and is_float say the layout to deliver the samples in.
AudioFile read_audio(const std::string &path, int bytes_per_sample, bool is_float);
