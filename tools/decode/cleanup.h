// What a signal leaves behind: nothing. Each process keeps the name of the temporary file it is
// writing, and a batch's parent the pid and temporary file of every child, as plain data that a
// signal handler can use.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

// Handles every signal that would end the process and can be caught (SIGXFSZ is ignored instead,
// so that a write beyond a file size limit fails as an error; one that has a handler when the
// program starts, a profiler's or a sanitizer's, keeps it): the pending temporary file is removed; a batch's parent passes the signal on to its children, waits for them and
// removes what they were writing; then the process ends by the signal as it would have, except that SIGPIPE
// (a reader of the output gone) ends it quietly with status 1.
void install_signal_cleanup();

// The temporary file of this process that a signal removes; "" for none.
void set_pending_temporary(const std::string &path);

// Blocks the handled signals while a child is started and registered, so that none finds it
// half-known; the destructor restores the signal mask as it was.
class SignalsHeld {
  public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

  private:
    sigset_t before_;
};

// In a batch's parent: a child decoding into the temporary file (the file may be "" when the
// parent could not create it). A signal reaches it and the file is removed.
void register_child(pid_t pid, const std::string &temporary);
// The child has been waited for: with its outcome when complete, else (ended by a signal,
// SIGKILL included) its temporary file is removed here.
void child_ended(pid_t pid, bool complete);
// In a new child: the parent's children are not its own.
void forget_children();
