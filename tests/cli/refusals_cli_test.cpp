// talvern-decode's refusals: one line naming what the file is, from its own bytes, followed by
// the plug-in's own line, and no output left behind.
#include "decode_fixture.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest.h"
#include "stream_bytes.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using stream_bytes::block_offsets;

} // namespace

TEST_F(Cli, CorpusRefusalsCarryThePluginsLineAndLeaveNoOutput)
{
    if (corpus_dir().empty())
        GTEST_SKIP() << "no corpus of real WavPack files beside the project";
    const std::string newer =
        "stream version 0x410 (written by newer encoders); this decoder reads 0x402 to 0x40F";
    const std::string damaged = "damaged WavPack: a block at its start cannot be set up";
    const std::map<std::string, std::string> causes = {
        {"audioscan_v3.wv",
         "stream version 0x003 (written by older encoders); this decoder reads 0x402 to 0x40F"},
        {"kfilemetadata_test.wv", newer},
        {"lofty_fuzz_crash-b583ce70.wv", damaged},
        {"taglib_dsd_stereo.wv", "DSD audio (stream version 0x410); this decoder reads PCM audio only"},
        {"taglib_infloop.wv", damaged},
        {"wsprdaemon_one-minute-silent-float.wv", newer},
    };
    const std::vector<ManifestRow> rows = corpus_rows(false);
    ASSERT_FALSE(rows.empty());
    for (const ManifestRow &row : rows) {
        SCOPED_TRACE(row.file);
        ASSERT_EQ(causes.count(row.file), 1u) << "a refused corpus file without its cause here";
        const ProgramRun refused = decode({"-d", work, row.path});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err,
                  "talvern-decode: " + row.path + ": " + causes.at(row.file) + " (" + row.error_line + ")\n");
        EXPECT_TRUE(listing(work).empty());
    }
}

TEST_F(Cli, NonWavpackInputLeavesNoOutput)
{
    const fs::path text = work / "notes.wv";
    const fs::path empty = work / "empty.wv";
    write_text(text, "Not audio at all, just a few words of text.\n");
    write_text(empty, "");

    const ProgramRun refused = decode({text, empty});
    EXPECT_EQ(refused.status, 1);
    const std::string plugin_line =
        " (TalvernAudioCodecWAVPACK: not compatible with this version of WavPack file!)\n";
    EXPECT_EQ(refused.err, "talvern-decode: " + text.string() + ": not WavPack: no WavPack block in it" +
                               plugin_line + "talvern-decode: " + empty.string() + ": empty" + plugin_line);
    EXPECT_EQ(
        without_summary(refused.out, "2 inputs: 0 decoded, 2 failed, 0 with warnings; 0.000 s of audio in "),
        "");
    EXPECT_EQ(listing(work), (std::set<std::string>{"empty.wv", "notes.wv"}));
}

TEST_F(Cli, RefusalsSayWhatTheFileIs)
{
    const auto text = [](const std::string &chars) { return Bytes(chars.begin(), chars.end()); };
    const auto joined = [](Bytes front, const Bytes &back) {
        front.insert(front.end(), back.begin(), back.end());
        return front;
    };
    const auto padded = [](Bytes bytes, size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const std::string search_failed = "not compatible with this version of WavPack file!";
    const Bytes riff = padded(text(std::string("RIFF\x24\x10\0\0WAVEfmt ", 16)), 64);
    struct Case {
        std::string name;
        Bytes bytes;
        std::string cause;
        std::string message;
    };
    std::vector<Case> cases = {
        {"empty", {}, "empty", search_failed},
        {"text", text("Not audio at all, just words.\n"), "not WavPack: no WavPack block in it",
         search_failed},
        {"riff", riff, "not WavPack: RIFF/WAVE audio", search_failed},
        {"flac", padded(text(std::string("fLaC\0\0\0\x22", 8)), 200), "not WavPack: FLAC audio",
         search_failed},
        {"id3", padded(text(std::string("ID3\x04\0\0\0\0\0\x20", 10)), 300),
         "not WavPack: an ID3 tag (MP3 audio)", search_failed},
        {"mpeg", padded(text("\xFF\xFB\x90\x64"), 417), "not WavPack: an MPEG audio frame (MP3)",
         search_failed},
        {"ogg", padded(text(std::string("OggS\0\x02", 6)), 200), "not WavPack: an Ogg stream", search_failed},
        {"far", padded(riff, (1u << 20) + 1),
         "no WavPack block found within the first 1 MiB (it looks like RIFF/WAVE audio)", search_failed},
    };
    fs::path written, with_empty;
    ASSERT_TRUE(write_stream("written", make_pcm(2, 2, false, 0, 3000), {"--block", "1000"}, written));
    ASSERT_TRUE(write_stream("with_empty", make_pcm(1, 2, false, 0, 100),
                             {"--channels", "1", "--empty-blocks"}, with_empty));
    const Bytes stream = read_bytes(written);
    // Every block header patched as another encoder's blocks would read.
    const auto patched = [&stream](uint16_t version, uint32_t flags) {
        return stream_bytes::with_headers_patched(stream, version, flags);
    };
    const Bytes with_empty_stream = read_bytes(with_empty);
    const Bytes empty_block(with_empty_stream.begin(),
                            with_empty_stream.begin() +
                                static_cast<long>(block_offsets(with_empty_stream)[1]));
    const std::vector<Case> wavpack_cases = {
        {"newer", patched(0x410, 0),
         "stream version 0x410 (written by newer encoders); this decoder reads 0x402 to 0x40F",
         search_failed},
        {"older", patched(0x401, 0),
         "stream version 0x401 (written by older encoders); this decoder reads 0x402 to 0x40F",
         search_failed},
        {"dsd", patched(0x407, 0x80000000u),
         "DSD audio (stream version 0x407); this decoder reads PCM audio only", search_failed},
        {"reserved", patched(0x407, 0x40000000u), "WavPack with a flag this decoder does not know (bit 30)",
         search_failed},
        {"beyond", joined(Bytes((1u << 20) + 1), stream), "no WavPack block found within the first 1 MiB",
         search_failed},
        {"header_only", Bytes(stream.begin(), stream.begin() + 32),
         "damaged WavPack: a block at its start cannot be set up", "invalid WavPack file!"},
        {"no_audio", empty_block, "WavPack without a block of audio", search_failed},
    };
    cases.insert(cases.end(), wavpack_cases.begin(), wavpack_cases.end());
    const fs::path outputs = root / "outputs";
    fs::create_directory(outputs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write_file(c.name + ".wv", c.bytes);
        const std::string line = c.cause + " (TalvernAudioCodecWAVPACK: " + c.message + ")\n";
        const ProgramRun refused = decode({"-d", outputs, path});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "talvern-decode: " + path.string() + ": " + line);
        EXPECT_TRUE(listing(outputs).empty());
        const ProgramRun piped = decode_piped({"--verify", "-"}, c.bytes);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(piped.err, "talvern-decode: standard input: " + line);
    }
}

// The tool keeps what the decoder's look at a stream read, for the codec to read again, up to a
// bound: a stream whose audio starts further in is refused by the tool, with its reason.
TEST_F(Cli, StartBeyondTheReplayBoundIsRefused)
{
    fs::path written;
    ASSERT_TRUE(write_stream("written", make_pcm(1, 2, false, 0, 100), {"--channels", "1", "--empty-blocks"},
                             written));
    const Bytes stream = read_bytes(written);
    const long first_block_end = static_cast<long>(block_offsets(stream)[1]);
    // Five blocks without audio, each behind almost 1 MiB of bytes that are not WavPack.
    Bytes far;
    for (int i = 0; i < 5; ++i) {
        far.resize(far.size() + 1000000);
        far.insert(far.end(), stream.begin(), stream.begin() + first_block_end);
    }
    far.insert(far.end(), stream.begin() + first_block_end, stream.end());
    const fs::path path = write_file("far.wv", far);
    ASSERT_FALSE(delivered_bytes(path).empty()) << "the plug-in itself decodes it";
    const ProgramRun refused = decode({"--verify", path});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "talvern-decode: " + path.string() +
                  ": its first block of audio lies beyond the first 4 MiB, more than this tool keeps to "
                  "read the input once\n");
}
