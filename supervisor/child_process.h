#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

// The relay as a child: its pid (also its process group) and the read ends
// of its stdout and stderr.
struct ChildProcess {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// The signal mask and dispositions the child starts with.
struct ChildSignals {
    static constexpr int kMost = 12;
    sigset_t mask;
    int count = 0;
    int numbers[kMost] = {};
    struct sigaction actions[kMost] = {};
};

struct SpawnResult {
    int error = 0;      // 0, or an errno value
    bool exec = false;  // the error is the relay's own: it could not be run
};

// Starts path in a process group of its own, with its stdout and stderr on
// pipes (non-blocking read ends) and its stdin on /dev/null. The child dies
// with this process. An error in the child before or in exec comes back here
// at once.
SpawnResult SpawnChild(const std::string& path, const ChildSignals& signals, ChildProcess& child);

// True once the child has ended. It is left unreaped, so that neither its
// pid nor its process group can be taken by another process meanwhile.
bool ChildHasEnded(pid_t pid);

// Reaps an ended child; its wait status, or -1 when it was reaped elsewhere.
int ReapChild(pid_t pid);

// Signals the child and its process group: what it started there goes with
// it, and a child that left the group is reached all the same.
void SignalChild(pid_t pid, int signal);

// Reaps any ended child but the relay (its pid given): orphans that come to
// a supervisor running as the first process of a container.
void ReapOthers(pid_t relay);
