#include "program_run.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "streams.h"
#include "test_support.h"

namespace {

// Root may write into any folder; without CAP_DAC_OVERRIDE it is held to the folder's mode bits
// like any owner, so an unwritable folder can be tested as root too.
bool drop_dac_override()
{
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0)
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint32_t bit = 1u << CAP_DAC_OVERRIDE;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

// In the child: its standard descriptors, limits and signals, then the program. Every other
// descriptor of the test is closed on exec.
[[noreturn]] void exec_child(char *const argv[], const RunSetup &setup, int in, int out, int err)
{
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
        _exit(127);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (setup.file_size) {
        const rlimit limit{setup.file_size, setup.file_size};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (setup.default_sigpipe)
        std::signal(SIGPIPE, SIG_DFL);
    if (setup.without_dac_override && geteuid() == 0 && !drop_dac_override())
        _exit(CANNOT_DROP_PRIVILEGE);
    execvp(argv[0], argv);
    _exit(127);
}

int open_output(const std::filesystem::path &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// A pipe whose ends are closed on exec: the child gets its own end through dup2.
bool make_pipe(int &read_end, int &write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    read_end = ends[0];
    write_end = ends[1];
    return true;
}

void close_if_open(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Appends what the pipe holds to text; closes it at its end.
void gather(int &fd, std::string &text)
{
    char chunk[65536];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0)
        text.append(chunk, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        close_if_open(fd);
}

std::string text_of(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

StartedProgram::StartedProgram(const std::vector<std::string> &words, RunSetup given)
    : setup(std::move(given)), deadline(std::chrono::steady_clock::now() + std::chrono::seconds(HANG_SECONDS))
{
    // The child's ends of its standard descriptors.
    int in = -1, child_out = setup.stdout_fd, child_err = -1;
    bool ready = true;
    if (setup.input) {
        ready = make_pipe(in, feed) && fcntl(feed, F_SETFL, O_NONBLOCK) == 0;
        std::signal(SIGPIPE, SIG_IGN); // a program that stops reading fails the write, not the test
    } else if (!setup.terminal) {
        in = open(setup.stdin_path.empty() ? "/dev/null" : setup.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (!setup.stdout_path.empty())
        child_out = open_output(setup.stdout_path);
    else if (setup.stdout_fd < 0 && !setup.capture_folder.empty())
        child_out = open_output(setup.capture_folder / "stdout.txt");
    else if (setup.stdout_fd < 0)
        ready = make_pipe(out, child_out) && ready;
    if (!setup.capture_folder.empty())
        child_err = open_output(setup.capture_folder / "stderr.txt");
    else if (!setup.terminal)
        ready = make_pipe(err, child_err) && ready;

    std::vector<char *> argv;
    for (const std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    if (setup.terminal && ready && child_out >= 0) {
        // forkpty makes the terminal the child's standard descriptors; its output is read as err.
        pid = forkpty(&err, nullptr, nullptr, &*setup.terminal);
        if (pid == 0)
            exec_child(argv.data(), setup, STDIN_FILENO, child_out, STDERR_FILENO);
    } else if (ready && in >= 0 && child_out >= 0 && child_err >= 0) {
        pid = fork();
        if (pid == 0)
            exec_child(argv.data(), setup, in, child_out, child_err);
    }
    close_if_open(in);
    if (child_out != setup.stdout_fd)
        close_if_open(child_out);
    close_if_open(child_err);
    if (pid < 0) {
        close_if_open(out);
        close_if_open(err);
        close_if_open(feed);
    }
}

StartedProgram::~StartedProgram()
{
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0 && kill(pid, SIGKILL) == 0)
        waitpid(pid, nullptr, 0);
    close_if_open(out);
    close_if_open(err);
    close_if_open(feed);
}

ProgramRun StartedProgram::finish()
{
    ProgramRun result;
    if (pid < 0)
        return result;
    int *const pipes[2] = {&out, &err};
    std::string *const texts[2] = {&result.out, &result.err};
    bool killed = false;
    int status = 0;
    for (;;) {
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            killed = true;
            close_if_open(out);
            close_if_open(err);
            close_if_open(feed);
        }
        // What to wait for: the pipes still open, each with the text it fills, and the feed.
        pollfd fds[3];
        int *owners[3];
        std::string *filled[3] = {};
        int n = 0;
        for (int i = 0; i < 2; ++i)
            if (*pipes[i] >= 0) {
                fds[n] = {*pipes[i], POLLIN, 0};
                owners[n] = pipes[i];
                filled[n++] = texts[i];
            }
        if (feed >= 0) {
            fds[n] = {feed, POLLOUT, 0};
            owners[n++] = &feed;
        }
        if (n == 0) {
            const pid_t ended = waitpid(pid, &status, killed ? 0 : WNOHANG);
            if (ended == pid)
                break;
            if (ended < 0 && errno != EINTR) {
                pid = -1;
                return result;
            }
            usleep(1000);
            continue;
        }
        if (poll(fds, static_cast<nfds_t>(n), 100) <= 0)
            continue;
        for (int k = 0; k < n; ++k) {
            if (!fds[k].revents)
                continue;
            if (filled[k])
                gather(*owners[k], *filled[k]);
            else
                give_input();
        }
    }
    pid = -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!setup.capture_folder.empty()) {
        if (setup.stdout_path.empty() && setup.stdout_fd < 0)
            result.out = text_of(read_bytes(setup.capture_folder / "stdout.txt"));
        result.err = text_of(read_bytes(setup.capture_folder / "stderr.txt"));
    }
    return result;
}

void StartedProgram::give_input()
{
    const std::vector<uint8_t> &input = *setup.input;
    const ssize_t written =
        fed < input.size() ? write(feed, input.data() + fed, std::min<size_t>(input.size() - fed, 1000)) : 0;
    if (written > 0)
        fed += static_cast<size_t>(written);
    if (fed == input.size() || (written < 0 && errno != EAGAIN && errno != EINTR))
        close_if_open(feed); // all given, or the program stopped reading
}

ProgramRun run_program(const std::vector<std::string> &words, const RunSetup &setup)
{
    return StartedProgram(words, setup).finish();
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
    if (codec->SetInputStream(&input))
        pcm = read_all_bytes(codec, 4096);
    plugin.DestroyCodec(codec);
    return pcm;
}
