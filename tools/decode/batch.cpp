#include "batch.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cleanup.h"
#include "report.h"
#include "output_file.h"
#include "write_all.h"

namespace {

// The audio counted is that of the outputs kept and the inputs verified, whole or not; an input
// refused, or whose output failed to be written, adds none.
struct Summary {
    size_t done = 0;
    size_t failed = 0;
    size_t warned = 0;
    uint64_t audio_milliseconds = 0;

    void add(const InputOutcome &outcome)
    {
        ++(outcome.done ? done : failed);
        warned += outcome.warned;
        audio_milliseconds += outcome.audio_milliseconds;
    }
};

// A child's pid and temporary file are kept for at most this many children at a time.
constexpr int MOST_JOBS = 256;

void print_summary(const Host &host, const Summary &summary, double elapsed)
{
    const Options &options = host.options;
    if (options.quiet || options.action == Action::info || summary.done + summary.failed < 2)
        return;
    char speed[48] = "";
    if (elapsed > 0)
        std::snprintf(speed, sizeof speed, ", %.1fx real time",
                      static_cast<double>(summary.audio_milliseconds) / 1000 / elapsed);
    std::printf(
        "talvern-decode: %zu inputs: %zu %s, %zu failed, %zu with warnings; %s s of audio in %.3f s%s\n",
        summary.done + summary.failed, summary.done,
        options.action == Action::verify ? "verified" : "decoded", summary.failed, summary.warned,
        milliseconds_text(summary.audio_milliseconds).c_str(), elapsed, speed);
}

// One input decoded by a child process; its output waits here until the inputs before it are
// passed on.
struct Job {
    // Stays -1 when no child was started, which also marks an input done in this process.
    pid_t pid = -1;
    int fds[3] = {-1, -1, -1}; // the child's standard output, standard error, outcome
    std::string text[2];
    InputOutcome outcome;
    size_t outcome_bytes = 0;
    // The raw bytes of the child's InputOutcome, gathered as they arrive. They cross from one
    // process to another, so InputOutcome must stay plain data without strings or pointers.
    unsigned char outcome_record[sizeof(InputOutcome)];
    bool ended = false;

    bool reading() const { return fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0; }
};

void close_all(std::vector<Job> &jobs)
{
    for (Job &job : jobs)
        for (int &fd : job.fds)
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
}

// Starts a child for the input; false when no process can be started.
bool start_job(const Host &host, const std::string &input, std::vector<Job> &jobs, size_t index)
{
    int pipes[3][2];
    for (int i = 0; i < 3; ++i)
        if (pipe(pipes[i]) != 0)
            return false;
    std::fflush(stdout);
    std::fflush(stderr);
    // The parent makes the child's temporary file, so that it can remove it whatever ends the child.
    const std::string output =
        host.options.action == Action::decode ? planned_output(host.options, input) : std::string();
    std::string temporary;
    pid_t pid;
    {
        // Made and registered with the signals held, so that no signal finds it unknown.
        const SignalsHeld held;
        temporary = output.empty() ? "" : prepare_temporary(output);
        pid = fork();
        if (pid == 0) {
            forget_children();
            if (!temporary.empty())
                adopt_temporary(output, temporary);
        } else if (pid > 0) {
            register_child(pid, temporary);
        }
    }
    if (pid < 0) {
        if (!temporary.empty())
            unlink(temporary.c_str());
        for (auto &ends : pipes)
            close(ends[0]), close(ends[1]);
        return false;
    }
    if (pid == 0) {
        close_all(jobs);
        dup2(pipes[0][1], STDOUT_FILENO);
        dup2(pipes[1][1], STDERR_FILENO);
        for (auto &ends : pipes)
            close(ends[0]);
        close(pipes[0][1]);
        close(pipes[1][1]);
        InputOutcome outcome;
        process_input(host, input, outcome);
        drop_adopted_temporary();
        std::fflush(stdout);
        std::fflush(stderr);
        write_all(pipes[2][1], &outcome, sizeof outcome);
        _exit(0);
    }
    Job &job = jobs[index];
    job.pid = pid;
    for (int i = 0; i < 3; ++i) {
        close(pipes[i][1]);
        job.fds[i] = pipes[i][0];
    }
    return true;
}

// Takes what the children wrote; a child whose pipes are all closed is waited for.
void gather(std::vector<Job> &jobs, const std::vector<std::string> &inputs)
{
    std::vector<pollfd> polled;
    std::vector<std::pair<size_t, int>> owners;
    for (size_t j = 0; j < jobs.size(); ++j)
        for (int i = 0; i < 3; ++i)
            if (jobs[j].fds[i] >= 0) {
                polled.push_back({jobs[j].fds[i], POLLIN, 0});
                owners.emplace_back(j, i);
            }
    if (polled.empty() || poll(polled.data(), polled.size(), -1) < 0)
        return;
    for (size_t p = 0; p < polled.size(); ++p) {
        if (!polled[p].revents)
            continue;
        Job &job = jobs[owners[p].first];
        const int which = owners[p].second;
        unsigned char chunk[65536];
        const ssize_t got = read(job.fds[which], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            close(job.fds[which]);
            job.fds[which] = -1;
        } else if (which < 2) {
            job.text[which].append(reinterpret_cast<const char *>(chunk), static_cast<size_t>(got));
        } else {
            const size_t taken =
                std::min(static_cast<size_t>(got), sizeof job.outcome_record - job.outcome_bytes);
            std::memcpy(job.outcome_record + job.outcome_bytes, chunk, taken);
            job.outcome_bytes += taken;
        }
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
        Job &job = jobs[j];
        if (job.pid < 0 || job.ended || job.reading())
            continue;
        int status = 0;
        while (waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
        }
        job.ended = true;
        child_ended(job.pid, job.outcome_bytes == sizeof job.outcome_record);
        if (job.outcome_bytes == sizeof job.outcome_record) {
            std::memcpy(&job.outcome, job.outcome_record, sizeof job.outcome);
        } else {
            job.outcome = InputOutcome{};
            job.text[1] +=
                "talvern-decode: " + inputs[j] + ": its decoding process ended " +
                (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status)) : "without a result") +
                "\n";
        }
    }
}

int processors()
{
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

bool run_in_children(const Host &host, const std::vector<std::string> &inputs, int jobs, Summary &summary)
{
    std::vector<Job> all(inputs.size());
    size_t next = 0, passed_on = 0, running = 0;
    while (passed_on < inputs.size()) {
        // running falls only when a job is passed on, not when its child ends, which limits the
        // output held in memory. With 2 jobs, a slow first input and a quick second one, the third
        // starts only after the first is passed on.
        while (running < static_cast<size_t>(jobs) && next < inputs.size()) {
            if (!start_job(host, inputs[next], all, next)) {
                // No process to spare: this input is done here.
                all[next].ended = true;
                process_input(host, inputs[next], all[next].outcome);
            } else {
                ++running;
            }
            ++next;
        }
        gather(all, inputs);
        for (; passed_on < inputs.size() && all[passed_on].ended; ++passed_on) {
            Job &job = all[passed_on];
            std::fwrite(job.text[0].data(), 1, job.text[0].size(), stdout);
            // Flushed before standard error is written, so the two keep their order when both go
            // to one terminal.
            std::fflush(stdout);
            std::fwrite(job.text[1].data(), 1, job.text[1].size(), stderr);
            summary.add(job.outcome);
            // An input done in this process never took a place in running.
            if (job.pid >= 0)
                --running;
        }
    }
    return summary.failed == 0;
}

} // namespace

bool run_batch(const Host &host, const std::vector<std::string> &inputs, int jobs)
{
    const auto start = std::chrono::steady_clock::now();
    Summary summary;
    if (jobs == 0)
        jobs = std::min(processors(), MOST_JOBS);
    if (jobs > 1 && inputs.size() > 1) {
        run_in_children(host, inputs, jobs, summary);
    } else {
        for (const std::string &input : inputs) {
            InputOutcome outcome;
            process_input(host, input, outcome);
            summary.add(outcome);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_summary(host, summary, elapsed);
    return summary.failed == 0;
}
