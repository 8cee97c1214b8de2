// Helpers shared by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_loader.h"

// The built plug-in, loaded once per test binary as a host loads it.
WavpackPlugin &loaded_plugin();

// A new empty folder /tmp/talvern-NAME.XXXXXX for a test's files; empty when none can be made.
std::filesystem::path new_temporary_folder(const std::string &name);

// The folder of real WavPack files, or an empty string when it is not beside the project.
std::string corpus_dir();

// The MD5 of the bytes, as 32 lower-case hexadecimal digits.
std::string md5_hex(const void *data, size_t size);

// What a codec bound to the bytes as a host binds them gives: its format, every PCM byte read in
// pieces of read_size until a short read, and the decoder's checksum errors at the end.
struct CodecRead {
    bool bound = false;
    int channels = 0, bits = 0, rate = 0;
    std::vector<uint8_t> pcm;
    int crc_errors = -1;
};
CodecRead decode_through_codec(const std::vector<uint8_t> &bytes, unsigned long read_size);

// Every PCM byte a bound codec delivers, read through its stream face in pieces of read_size
// until a short read.
std::vector<uint8_t> read_all_bytes(TalvernAudioCodec *codec, unsigned long read_size);
