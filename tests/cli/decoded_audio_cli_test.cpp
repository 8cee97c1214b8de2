// talvern-decode's outputs hold what the plug-in delivers: real files to WAV with their manifest
// digests, the writer's streams of every sample form to WAV and raw, read back with libsndfile
// and checked by sox, and the same bytes on standard output.
#include "decode_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

#include "manifest.h"
#include "streams.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The channels the stream holds, as the decoder's open counts them; 0 when it is refused.
int stream_channels(const fs::path &path)
{
    WavpackPlugin &plugin = loaded_plugin();
    TalvernFileStream input(path.c_str());
    char message[80];
    WavpackContext *context = plugin.OpenFileInput(&input, message);
    return context ? plugin.GetNumChannels(context) : 0;
}

} // namespace

TEST_F(Cli, CorpusFilesDecodeToWavHoldingTheManifestDigest)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::vector<ManifestRow> rows = corpus_rows(true);
    ASSERT_FALSE(rows.empty());
    for (const ManifestRow &row : rows) {
        SCOPED_TRACE(row.file);
        const fs::path output = work / (row.file + ".wav");
        const ProgramRun decoded = decode({"-q", "-o", output, row.path});
        // Damaged blocks come out muted, a short stream short and a multichannel one in its first
        // channels: the output is kept and the status tells that it is not the whole original.
        const bool whole = row.crc_errors == 0 &&
                           (row.total_samples == 0xFFFFFFFF || row.frames == row.total_samples) &&
                           stream_channels(row.path) == static_cast<int>(row.num_channels);
        EXPECT_EQ(decoded.status, whole ? 0 : 1) << describe(decoded);
        EXPECT_EQ(decoded.err.empty(), whole) << describe(decoded);
        EXPECT_EQ(decoded.out, "");
        const Wav wav = read_wav(output);
        ASSERT_TRUE(wav.opened) << sf_strerror(nullptr);
        EXPECT_EQ(wav.info.samplerate, static_cast<int>(row.sample_rate));
        EXPECT_EQ(wav.info.channels, static_cast<int>(row.num_channels));
        EXPECT_EQ(wav.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        EXPECT_EQ(wav.info.frames, static_cast<sf_count_t>(row.frames));
        EXPECT_EQ(md5_hex(wav.data.data(), wav.data.size()), row.pcm_md5);
        expect_sox_accepts(output, row.frames);
        // A known length that fits gives a plain WAV; an unknown one an RF64 file that became
        // RIFF when it closed, with its ds64 room left as a JUNK chunk.
        const std::string head = read_text(output).substr(0, 16);
        EXPECT_EQ(head.substr(0, 4), "RIFF");
        EXPECT_EQ(head.substr(12), row.total_samples == 0xFFFFFFFF ? "JUNK" : "fmt ");
    }
}

TEST_F(Cli, WrittenStreamsOfEveryFormDecodeToWhatThePluginDelivers)
{
    const struct {
        WrittenForm form;
        int subformat;
        bool lossless;
        const char *info_line;
    } cases[] = {
        {mono8_form, SF_FORMAT_PCM_U8, true, "Bits per sample: 8\n"},
        {joint16_form, SF_FORMAT_PCM_16, true, "Mode: lossless\n"},
        {{"stereo24", 2, 3, false, 0, {"--bytes", "3", "--rate", "48000"}},
         SF_FORMAT_PCM_24,
         true,
         "Sample rate: 48000 Hz\n"},
        {shifted24_form, SF_FORMAT_PCM_24, true, "Bits per sample: 20\n"},
        {mono32_form, SF_FORMAT_PCM_32, true, "Bits per sample: 32\n"},
        {float_form, SF_FORMAT_FLOAT, true, "Mode: lossless, float\n"},
        {{"hybrid16", 2, 2, false, 0, {"--hybrid", "768"}},
         SF_FORMAT_PCM_16,
         false,
         "Mode: hybrid (lossy)\n"},
        {{"unknown16", 2, 2, false, 0, {"--unknown-total"}},
         SF_FORMAT_PCM_16,
         true,
         "Total samples: unknown\n"},
    };
    constexpr uint32_t frames = 5000;
    for (const auto &c : cases) {
        const WrittenForm &form = c.form;
        SCOPED_TRACE(form.name);
        const Bytes pcm = make_pcm(form.channels, form.bytes, form.is_float, form.shift, frames);
        fs::path stream;
        ASSERT_TRUE(write_stream(form.name, pcm, form.writer_options, stream));
        const Bytes delivered = delivered_bytes(stream);
        ASSERT_EQ(delivered.size(), pcm.size());
        if (c.lossless) {
            EXPECT_TRUE(delivered == pcm) << "a lossless stream delivers its input";
        }

        const ProgramRun wav = decode({"-q", stream});
        const ProgramRun raw = decode({"-q", "--raw", stream});
        const ProgramRun info = decode({"--info", stream});
        EXPECT_EQ(wav.status + raw.status + info.status, 0)
            << describe(wav) << describe(raw) << describe(info);
        const fs::path wav_path = work / (std::string(form.name) + ".wav");
        const Wav read_back = read_wav(wav_path);
        ASSERT_TRUE(read_back.opened) << sf_strerror(nullptr);
        EXPECT_EQ(read_back.info.format & SF_FORMAT_SUBMASK, c.subformat);
        EXPECT_EQ(read_back.info.channels, form.channels);
        EXPECT_EQ(read_back.info.frames, frames);
        EXPECT_TRUE(read_back.data == delivered) << "the WAV holds the bytes ReadBytes delivers";
        EXPECT_TRUE(read_bytes(work / (std::string(form.name) + ".raw")) == delivered);
        expect_sox_accepts(wav_path, frames);
        EXPECT_NE(info.out.find(c.info_line), std::string::npos) << info.out;
    }
}

TEST_F(Cli, DemoStreamDecodes)
{
    const fs::path demo = work / "demo.wv";
    const ProgramRun written = run(TALVERN_WVWRITE, {"--demo", demo});
    ASSERT_EQ(written.status, 0) << describe(written);
    const ProgramRun info = decode({"--info", demo});
    EXPECT_EQ(info.out, "File: " + demo.string() +
                            "\n"
                            "Sample rate: 44100 Hz\n"
                            "Channels: 2\n"
                            "Bits per sample: 16\n"
                            "Bytes per sample: 2\n"
                            "Total samples: 264600\n"
                            "Duration: 6.000 s\n"
                            "Mode: lossless\n");
    const ProgramRun decoded = decode({demo});
    EXPECT_EQ(decoded.status, 0) << describe(decoded);
    EXPECT_NE((decoded.out + decoded.err).find("; MD5 matches the original"), std::string::npos)
        << describe(decoded);
    EXPECT_EQ(read_wav(work / "demo.wav").data, delivered_bytes(demo));
    expect_sox_accepts(work / "demo.wav", 264600);
}

TEST_F(Cli, StandardOutputCarriesTheSameBytes)
{
    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const ProgramRun to_file = decode({"-q", input});
    ASSERT_EQ(to_file.status, 0) << describe(to_file);

    const ProgramRun wav = decode({"-o", "-", input});
    EXPECT_EQ(wav.status, 0) << describe(wav);
    EXPECT_EQ(wav.out, read_text(work / "sample.wav"));
    EXPECT_NE(wav.err.find(" -> standard output: 44100 frames"), std::string::npos) << wav.err;

    const ProgramRun raw = decode({"-q", "--raw", "-o", "-", input});
    EXPECT_EQ(raw.status, 0) << describe(raw);
    const Bytes pcm = delivered_bytes(input);
    EXPECT_EQ(raw.out, std::string(pcm.begin(), pcm.end()));
}
