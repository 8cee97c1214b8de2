#include "decode_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>

#include "test_support.h"

namespace fs = std::filesystem;

std::string read_text(const fs::path &path)
{
    const Bytes bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The words that run program with args.
std::vector<std::string> words_of(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Opens the FIFO for writing once the program opens it for reading; -1 if it ends first or
// takes more than ten seconds.
int open_when_read(const fs::path &fifo, pid_t reader)
{
    for (int tries = 0; tries < 10000; ++tries) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        int status;
        if (waitpid(reader, &status, WNOHANG) != 0)
            return -1;
        usleep(1000);
    }
    return -1;
}

namespace {

int subformat_bytes(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    default:
        return 0;
    }
}

} // namespace

Wav read_wav(const fs::path &path)
{
    Wav wav;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &wav.info);
    if (!file)
        return wav;
    wav.opened = true;
    wav.data.resize(static_cast<size_t>(wav.info.frames) * static_cast<size_t>(wav.info.channels) *
                    static_cast<size_t>(subformat_bytes(wav.info.format)));
    const sf_count_t got = sf_read_raw(file, wav.data.data(), static_cast<sf_count_t>(wav.data.size()));
    wav.data.resize(static_cast<size_t>(got));
    sf_close(file);
    return wav;
}

std::set<std::string> listing(const fs::path &folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

Bytes make_pcm(int channels, int bytes_per_sample, bool is_float, int shift, uint32_t frames)
{
    Bytes pcm;
    uint32_t noise = 12345;
    const double full_scale = std::ldexp(1.0, 8 * bytes_per_sample - 1) - 1;
    for (uint32_t i = 0; i < frames; ++i) {
        for (int channel = 0; channel < channels; ++channel) {
            noise = noise * 1664525u + 1013904223u;
            const double level =
                0.6 * std::sin(i * (0.031 + 0.013 * channel)) + 0.01 * ((noise >> 16) / 65536.0 - 0.5);
            uint32_t bits;
            if (is_float) {
                const float value = static_cast<float>(std::lround(level * 32767)) / 32768.0f;
                std::memcpy(&bits, &value, sizeof bits);
            } else {
                const auto value = static_cast<int64_t>(std::lround(level * full_scale));
                bits = static_cast<uint32_t>(value) & ~((1u << shift) - 1);
                if (bytes_per_sample == 1)
                    bits += 128;
            }
            for (int byte = 0; byte < bytes_per_sample; ++byte)
                pcm.push_back(static_cast<uint8_t>(bits >> (8 * byte)));
        }
    }
    return pcm;
}

std::string not_whole(const std::string &head, const std::string &details)
{
    return "talvern-decode: " + head + ": not the whole original: " + details + "\n";
}

std::string without_summary(const std::string &out, const std::string &counts)
{
    const size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const size_t start = last == std::string::npos ? 0 : last + 1;
    const std::string head = "talvern-decode: " + counts;
    if (out.compare(start, head.size(), head) != 0)
        return out + "(no summary line starting with " + counts + ")";
    return out.substr(0, start);
}

const WrittenForm mono8_form{"mono8", 1, 1, false, 0, {"--channels", "1", "--bytes", "1"}};
const WrittenForm joint16_form{"joint16", 2, 2, false, 0, {"--joint"}};
const WrittenForm shifted24_form{"shifted24", 2, 3, false, 4, {"--bytes", "3", "--shift", "4"}};
const WrittenForm mono32_form{"mono32", 1, 4, false, 0, {"--channels", "1", "--bytes", "4"}};
const WrittenForm float_form{"float", 2, 4, true, 0, {"--float"}};

void Cli::SetUp()
{
    root = new_temporary_folder("cli");
    ASSERT_FALSE(root.empty());
    work = root / "work";
    fs::create_directory(work);
}

void Cli::TearDown()
{
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory())
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
}

RunSetup Cli::captured(RunSetup setup) const
{
    setup.capture_folder = root;
    return setup;
}

ProgramRun Cli::run(const std::string &program, const std::vector<std::string> &args, const RunSetup &setup)
{
    return run_program(words_of(program, args), captured(setup));
}

ProgramRun Cli::decode(const std::vector<std::string> &args, const RunSetup &setup)
{
    return run(TALVERN_DECODE, args, setup);
}

ProgramRun Cli::decode_piped(const std::vector<std::string> &args, const Bytes &input)
{
    RunSetup setup;
    setup.input = input;
    return decode(args, setup);
}

void Cli::expect_sox_accepts(const fs::path &wav, uint64_t frames)
{
    const ProgramRun sox = run("sox", {"--i", "-s", wav});
    ASSERT_NE(sox.status, 127) << "sox is missing: scripts/setup.sh installs it";
    EXPECT_EQ(sox.status, 0) << describe(sox);
    EXPECT_EQ(sox.out, std::to_string(frames) + "\n") << wav;
}

bool Cli::write_stream(const std::string &name, const Bytes &pcm, const std::vector<std::string> &options,
                       fs::path &stream)
{
    const fs::path raw = work / (name + ".raw");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
    stream = work / (name + ".wv");
    std::vector<std::string> args = options;
    args.insert(args.end(), {raw, stream});
    const ProgramRun written = run(TALVERN_WVWRITE, args);
    EXPECT_EQ(written.status, 0) << describe(written);
    fs::remove(raw);
    return written.status == 0;
}

bool Cli::sample_stream(fs::path &path)
{
    return write_stream("sample", make_pcm(2, 2, false, 0, 44100), {}, path);
}

fs::path Cli::make_fifo(const std::string &name)
{
    const fs::path fifo = work / name;
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::signal(SIGPIPE, SIG_IGN);
    return fifo;
}

fs::path Cli::write_file(const std::string &name, const Bytes &bytes)
{
    const fs::path path = work / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}
