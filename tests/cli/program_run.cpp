/*
 * Gives the command-line tests their failure text, file contents and reference PCM, the last
 * decoded through the loaded plug-in.
 */
#include "program_run.h"

#include "streams.h"
#include "test_support.h"

std::string describe(const ProgramRun &run)
{
    return "exit " + std::to_string(run.status) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path &path)
{
    std::vector<uint8_t> bytes;
    read_whole_file(path.c_str(), bytes);
    return bytes;
}

std::vector<uint8_t> delivered_bytes(const std::filesystem::path &path)
{
    WavpackPlugin &plugin = loaded_plugin();
    TalvernAudioCodec *codec = plugin.CreateCodec();
    TalvernFileStream input(path.c_str());
    std::vector<uint8_t> pcm;
    // A stream the codec refuses gives an empty result, which callers can check for.
    if (codec->SetInputStream(&input))
        pcm = read_all_bytes(codec, 4096);
    plugin.DestroyCodec(codec);
    return pcm;
}
