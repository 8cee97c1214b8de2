// The plug-in as a host first meets it: its exports, its version and codec objects without a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "test_support.h"

TEST(PluginShell, VersionBeforeAnyCodec)
{
    EXPECT_STREQ(loaded_plugin().GetPluginVersion(), "2.0.24");
}

TEST(PluginShell, DestroyNullIsIgnored)
{
    // There is no assertion to make: the test passes when the call returns without crashing.
    loaded_plugin().DestroyCodec(nullptr);
}

TEST(PluginShell, FreshCodecAnswersZero)
{
    TalvernAudioCodec *codec = loaded_plugin().CreateCodec();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->GetSampleRate(), 0);
    EXPECT_EQ(codec->GetNumChannels(), 0);
    EXPECT_EQ(codec->GetBitsPerSample(), 0);
    EXPECT_EQ(codec->GetDurationInMilliseconds(), 0);
    EXPECT_EQ(codec->GetSamplePolarity(), 0);
    EXPECT_EQ(codec->GetSampleEndianness(), 0);
    EXPECT_EQ(codec->GetSampleOrder(), 0);

    TalvernStream *face = codec;
    // Both pointers are cast to void * so that raw addresses are compared. Without the casts codec
    // would convert to TalvernStream * first and the two would compare equal.
    EXPECT_NE(static_cast<void *>(face), static_cast<void *>(codec)) << "the two faces are distinct";
    EXPECT_EQ(codec->GetOutputStream(), face);
    EXPECT_EQ(face->GetSize(), 0u);
    EXPECT_EQ(face->GetPosition(), 0u);
    // The positions run from the start to the largest 64-bit value, and without a stream each must
    // be answered with 0.
    for (unsigned long long position : {0ull, 1ull, 4096ull, ~0ull})
        EXPECT_EQ(face->SeekToPosition(position), 0) << position;
    unsigned char untouched[4] = {1, 2, 3, 4};
    EXPECT_EQ(face->ReadBytes(sizeof untouched, untouched), 0u);
    EXPECT_EQ(untouched[0], 1);
    EXPECT_FALSE(codec->SetInputStream(nullptr));
    loaded_plugin().DestroyCodec(codec);
}

TEST(PluginShell, DestroyThroughEitherFace)
{
    loaded_plugin().DestroyCodec(loaded_plugin().CreateCodec());
    TalvernStream *stream_face = loaded_plugin().CreateCodec();
    // The delete goes through a base pointer whose address differs from the object's, so it relies
    // on a virtual destructor to reach the whole codec.
    delete stream_face;
}

// The module exports its entry points and the decoder's functions, and nothing else.
TEST(PluginShell, ExportsExactlyTheExpectedNames)
{
    std::string command = std::string("nm -D --defined-only ") + TALVERN_PLUGIN_PATH;
    std::FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char kind;
        char name[400];
        if (std::sscanf(line, "%*s %c %399s", &kind, name) == 2 && (kind == 'T' || kind == 'W'))
            exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    std::set<std::string> expected(wavpack_plugin_exports,
                                   wavpack_plugin_exports + wavpack_plugin_export_count);
    EXPECT_EQ(exported, expected);
    // Three entry points, the byte-order helper, the open, twelve queries and the delivery.
    EXPECT_EQ(expected.size(), 18u);
    EXPECT_EQ(expected.count("WavpackGetMD5Sum"), 1u);
}
