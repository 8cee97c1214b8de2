// Every file of the corpus opened as a host opens it: the format each one reports, or the
// one error line of a refusal.
#include <string>

#include <gtest/gtest.h>

#include "manifest.h"
#include "streams.h"
#include "test_support.h"

// Each manifest row gets a fresh codec on the shared plug-in. The bind result picks the branch:
// format getters and a second, direct open, or the refusal text.
TEST(CorpusOpen, EveryFileAsTheManifestSays)
{
    std::string dir = corpus_dir();
    if (dir.empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    std::vector<ManifestRow> rows = read_manifest(dir);
    // An empty manifest would run the loop zero times and pass without checking anything.
    ASSERT_FALSE(rows.empty()) << "MANIFEST.tsv has no rows";

    WavpackPlugin &plugin = loaded_plugin();
    for (const ManifestRow &row : rows) {
        SCOPED_TRACE(row.file);
        TalvernFileStream stream(row.path.c_str());
        ASSERT_TRUE(stream.IsOpen());
        TalvernAudioCodec *codec = plugin.CreateCodec();

        // The capture wraps the bind alone and must be collected before the next row, since
        // googletest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        bool bound = codec->SetInputStream(&stream);
        std::string line = testing::internal::GetCapturedStderr();

        EXPECT_EQ(bound, row.opens);
        if (row.opens) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(static_cast<uint32_t>(codec->GetSampleRate()), row.sample_rate);
            EXPECT_EQ(static_cast<uint32_t>(codec->GetNumChannels()), row.num_channels);
            EXPECT_EQ(static_cast<uint32_t>(codec->GetBitsPerSample()), row.bits_per_sample);
            EXPECT_EQ(static_cast<uint32_t>(codec->GetDurationInMilliseconds()), row.duration_ms);

            // The same file opened again straight through the decoder's exports.
            TalvernFileStream again(row.path.c_str());
            char error[80] = {};
            // This open supersedes the codec's binding on the one decoder context, so the codec
            // can deliver no PCM from here on.
            WavpackContext *wpc = plugin.OpenFileInput(&again, error);
            ASSERT_NE(wpc, nullptr) << error;
            EXPECT_EQ(static_cast<uint32_t>(plugin.GetBytesPerSample(wpc)), row.bytes_per_sample);
            EXPECT_EQ(plugin.GetNumSamples(wpc), row.total_samples);
        } else {
            // The whole captured text is compared, newline included, so a second line of output
            // fails too.
            EXPECT_EQ(line, row.error_line + "\n");
            EXPECT_EQ(codec->GetSampleRate(), 0);
        }
        plugin.DestroyCodec(codec);
    }
}
