#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "streams.h"
#include "test_support.h"

ProgramRun run_program(const std::vector<std::string> &words)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]), close(err[0]), close(out[1]), close(err[1]);
        std::vector<char *> argv;
        for (const std::string &word : words)
            argv.push_back(const_cast<char *>(word.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]), close(err[1]);
    ProgramRun ran;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&ran.out, &ran.err};
    for (int open_pipes = 2; open_pipes > 0;) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char chunk[65536];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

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
