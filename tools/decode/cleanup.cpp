#include "cleanup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace {

constexpr int MOST_CHILDREN = 256;

// A name that fits PATH_MAX, or none.
struct PathSlot {
    char path[PATH_MAX];
    volatile sig_atomic_t set;
};

void put(PathSlot &slot, const std::string &path)
{
    slot.set = 0;
    if (path.empty() || path.size() >= sizeof slot.path)
        return;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.set = 1;
}

void remove(PathSlot &slot)
{
    if (slot.set)
        unlink(slot.path);
    slot.set = 0;
}

PathSlot pending;
struct Child {
    volatile pid_t pid;
    PathSlot temporary;
};
Child children[MOST_CHILDREN];

// Whether the signal ends the process by default (SIGKILL and SIGSTOP aside, which cannot be caught).
bool ends_by_default(int signal_number)
{
    switch (signal_number) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGUSR1:
    case SIGSEGV:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGSTKFLT:
    case SIGXCPU:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO:
    case SIGPWR:
    case SIGSYS:
        return true;
    default:
        return signal_number >= SIGRTMIN && signal_number <= SIGRTMAX;
    }
}

sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (ends_by_default(signal_number))
            sigaddset(&set, signal_number);
    return set;
}

// The actions before ours: a fault the processor raised goes on to them (a sanitizer's report).
struct sigaction previous[NSIG];

void stop_children(int signal_number)
{
    for (Child &child : children)
        if (child.pid > 0)
            kill(child.pid, signal_number);
    for (Child &child : children) {
        if (child.pid <= 0)
            continue;
        while (waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        child.pid = 0;
        remove(child.temporary);
    }
}

extern "C" void clean_up_and_end(int signal_number, siginfo_t *info, void *)
{
    const int saved_errno = errno;
    remove(pending);
    // A fault of this process's own code is no reason for the children to fail: they are
    // stopped as by SIGTERM.
    const bool raised_by_kernel =
        info && info->si_code > 0 &&
        (signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGILL ||
         signal_number == SIGFPE || signal_number == SIGTRAP || signal_number == SIGSYS);
    stop_children(raised_by_kernel ? SIGTERM : signal_number);
    if (signal_number == SIGPIPE)
        _exit(1);
    sigaction(signal_number, &previous[signal_number], nullptr);
    if (raised_by_kernel) {
        // Returning runs the faulting instruction again, now under the earlier action.
        errno = saved_errno;
        return;
    }
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}

} // namespace

void install_signal_cleanup()
{
    struct sigaction action {};
    action.sa_sigaction = clean_up_and_end;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = handled_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!ends_by_default(signal_number))
            continue;
        // A signal that another handler already takes (a profiler's SIGPROF, a sanitizer's
        // SIGSEGV) keeps it. One ignored by whoever started the program is taken over, as SIGINT,
        // SIGTERM and SIGHUP always were: a signal sent to stop the decode stops it, leaving nothing.
        sigaction(signal_number, nullptr, &previous[signal_number]);
        const auto handler = previous[signal_number].sa_handler;
        if (handler == SIG_DFL || handler == SIG_IGN)
            sigaction(signal_number, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

void set_pending_temporary(const std::string &path)
{
    put(pending, path);
}

SignalsHeld::SignalsHeld()
{
    const sigset_t set = handled_signals();
    sigprocmask(SIG_BLOCK, &set, &before_);
}

SignalsHeld::~SignalsHeld()
{
    sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void register_child(pid_t pid, const std::string &temporary)
{
    const SignalsHeld held;
    for (Child &child : children)
        if (child.pid <= 0) {
            put(child.temporary, temporary);
            child.pid = pid;
            return;
        }
}

void child_ended(pid_t pid, bool complete)
{
    const SignalsHeld held;
    for (Child &child : children)
        if (child.pid == pid) {
            child.pid = 0;
            if (!complete)
                remove(child.temporary);
            child.temporary.set = 0;
        }
}

void forget_children()
{
    for (Child &child : children) {
        child.pid = 0;
        child.temporary.set = 0;
    }
}
