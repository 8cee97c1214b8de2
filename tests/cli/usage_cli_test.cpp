// talvern-decode's command line: usage errors, --help and --version, the plug-in it loads, and
// the installed program finding the installed plug-in.
#include "decode_fixture.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST_F(Cli, UsageErrorsExitWithTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-q"},
        {"--bogus", "a.wv"},
        {"-x", "a.wv"},
        {"a.wv", "-o"},
        {"-o", "out.wav", "a.wv", "b.wv"},
        {"-o", "out.wav", "-d", "folder", "a.wv"},
        {"--info", "--verify", "a.wv"},
        {"--info", "-o", "out.wav", "a.wv"},
        {"--verify", "--raw", "a.wv"},
        {"-o", "", "a.wv"},
        {"-"},
        {"--verify", "-", "a.wv", "-"},
    };
    for (const std::vector<std::string> &args : cases) {
        const ProgramRun usage = decode(args);
        EXPECT_EQ(usage.status, 2) << describe(usage);
        EXPECT_EQ(usage.out, "");
        EXPECT_EQ(usage.err.rfind("talvern-decode: ", 0), 0u) << usage.err;
        EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 1) << usage.err;
    }
}

TEST_F(Cli, HelpVersionAndPluginChoice)
{
    const ProgramRun help = decode({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: talvern-decode [options] FILE.wv...\n", 0), 0u) << help.out;

    const ProgramRun version = decode({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("talvern-decode with TalvernAudioCodecWAVPACK 2.0.24 (") +
                               fs::canonical(TALVERN_PLUGIN_PATH).string() + ")\n");

    const ProgramRun named = decode({"--plugin", TALVERN_PLUGIN_PATH, "--version"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, std::string("talvern-decode with TalvernAudioCodecWAVPACK 2.0.24 (") +
                             TALVERN_PLUGIN_PATH + ")\n");

    const ProgramRun absent = decode({"--plugin", root / "none.so", "--version"});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(
        absent.err.rfind("talvern-decode: cannot load the plug-in " + (root / "none.so").string() + ": ", 0),
        0u)
        << absent.err;
}

TEST_F(Cli, InstalledProgramFindsTheInstalledPlugin)
{
    const fs::path prefix = root / "prefix";
    const ProgramRun install = run(TALVERN_CMAKE, {"--install", TALVERN_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << describe(install);

    fs::path program, plugin;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(prefix)) {
        if (entry.path().filename() == "talvern-decode")
            program = entry.path();
        if (entry.path().filename() == "TalvernAudioCodecWAVPACK.so")
            plugin = entry.path();
    }
    ASSERT_FALSE(program.empty() || plugin.empty()) << install.out;
    EXPECT_EQ(program.parent_path(), prefix / "bin");
    EXPECT_EQ(plugin.parent_path().filename(), "talvern");

    const ProgramRun version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.out, "talvern-decode with TalvernAudioCodecWAVPACK 2.0.24 (" +
                               fs::canonical(plugin).string() + ")\n");

    fs::path input;
    ASSERT_TRUE(sample_stream(input));
    const ProgramRun decoded = run(program, {"-q", input});
    EXPECT_EQ(decoded.status, 0) << describe(decoded);
    EXPECT_EQ(read_wav(work / "sample.wav").data, delivered_bytes(input));
}
