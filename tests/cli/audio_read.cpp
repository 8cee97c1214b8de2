/*
 * Opens a file with libsndfile, copies its format fields and tags, then reads the audio up to 4096
 * frames at a time. Each sample passes through a 32-bit word, as an integer or as a float's bits,
 * and its wanted bytes are appended to pcm. A file that does not open gives the defaults, with
 * opened false.
 */
#include "audio_read.h"

#include <sndfile.h>

#include <cstring>

AudioFile read_audio(const std::string &path, int bytes_per_sample, bool is_float)
{
    AudioFile audio;
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return audio;
    audio.opened = true;
    audio.format = info.format;
    audio.channels = info.channels;
    audio.sample_rate = info.samplerate;
    audio.frames = info.frames;
    static constexpr struct {
        int id;
        const char *name;
    } strings[] = {{SF_STR_TITLE, "title"},    {SF_STR_ARTIST, "artist"},           {SF_STR_ALBUM, "album"},
                   {SF_STR_DATE, "date"},      {SF_STR_TRACKNUMBER, "tracknumber"}, {SF_STR_GENRE, "genre"},
                   {SF_STR_COMMENT, "comment"}};
    for (const auto &string : strings)
        if (const char *text = sf_get_string(file, string.id))
            audio.tags[string.name] = text;

    std::vector<int32_t> samples(4096 * static_cast<size_t>(info.channels));
    std::vector<float> values(samples.size());
    for (;;) {
        const sf_count_t frames =
            is_float ? sf_readf_float(file, values.data(), 4096) : sf_readf_int(file, samples.data(), 4096);
        if (frames <= 0)
            break;
        if (is_float)
            std::memcpy(samples.data(), values.data(), values.size() * sizeof values[0]);
        for (size_t i = 0; i < static_cast<size_t>(frames) * static_cast<size_t>(info.channels); ++i) {
            // sf_readf_int puts narrower samples in the top bits: a 16-bit 0x1234 arrives as
            // 0x12340000 and is shifted down by 16.
            uint32_t value = static_cast<uint32_t>(samples[i]) >> (8 * (4 - bytes_per_sample));
            // Turns signed into unsigned, so silence is 0x80.
            if (bytes_per_sample == 1)
                value ^= 0x80;
            for (int byte = 0; byte < bytes_per_sample; ++byte)
                audio.pcm.push_back(static_cast<uint8_t>(value >> (8 * byte)));
        }
    }
    sf_close(file);
    return audio;
}
