/*
 * Gives tests one shared plug-in, scratch folders, the corpus folder, MD5 digests and whole
 * decodes. decode_through_codec ties these together: it takes the plug-in from loaded_plugin,
 * binds a new codec to bytes in memory, drains it with read_all_bytes and destroys it.
 */
#include "test_support.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "streams.h"

WavpackPlugin &loaded_plugin()
{
    static WavpackPlugin plugin;
    // Initialised on the first call only, so the plug-in is loaded once; a failed load aborts the
    // test binary, and callers never get an unloaded plug-in.
    static bool loaded = [] {
        if (!plugin.load(TALVERN_PLUGIN_PATH)) {
            std::fprintf(stderr, "cannot load %s: %s\n", TALVERN_PLUGIN_PATH, plugin.error.c_str());
            std::abort();
        }
        return true;
    }();
    (void)loaded;
    return plugin;
}

std::filesystem::path new_temporary_folder(const std::string &name)
{
    std::string pattern = "/tmp/talvern-" + name + ".XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so pattern holds the folder's real name once it
    // succeeds.
    return mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

std::string corpus_dir()
{
    struct stat info;
    std::string dir = TALVERN_CORPUS_DIR;
    // A folder without its manifest counts as absent.
    if (stat((dir + "/MANIFEST.tsv").c_str(), &info) != 0)
        return {};
    return dir;
}

std::string md5_hex(const void *data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1)
        return "";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::vector<uint8_t> read_all_bytes(TalvernAudioCodec *codec, unsigned long read_size)
{
    TalvernStream *face = codec;
    std::vector<uint8_t> pcm;
    std::vector<uint8_t> piece(read_size);
    for (;;) {
        const unsigned long got = face->ReadBytes(read_size, piece.data());
        pcm.insert(pcm.end(), piece.begin(), piece.begin() + static_cast<long>(got));
        // read_size must be above 0, as no count is below 0 and the loop would not end. When the
        // PCM is an exact multiple of read_size, one more read of 0 bytes ends it.
        if (got < read_size)
            return pcm;
    }
}

CodecRead decode_through_codec(const std::vector<uint8_t> &bytes, unsigned long read_size)
{
    WavpackPlugin &plugin = loaded_plugin();
    CodecRead out;
    TalvernAudioCodec *codec = plugin.CreateCodec();
    TalvernMemoryStream input(bytes);
    if (codec->SetInputStream(&input)) {
        out.bound = true;
        out.channels = codec->GetNumChannels();
        out.bits = codec->GetBitsPerSample();
        out.rate = codec->GetSampleRate();
        out.pcm = read_all_bytes(codec, read_size);
        // Read while the codec still exists; when binding fails, crc_errors keeps its -1.
        out.crc_errors = plugin.GetNumErrors(plugin.context);
    }
    plugin.DestroyCodec(codec);
    return out;
}
