#pragma once

#include <string>
#include <sys/types.h>

// The relay as a child: its pid and the read ends of its stdout and stderr.
struct ChildProcess {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Starts path with its stdout and stderr on pipes (non-blocking read ends)
// and its stdin on /dev/null. The child dies with this process. The signal
// mask and the SIGPIPE disposition the child gets are those given here.
// Returns 0 or an errno value.
int SpawnChild(const std::string& path, const sigset_t& childMask, const struct sigaction& childSigpipe,
               ChildProcess& child);

// Reaps the child if it has ended; true then, with its wait status.
bool ReapChild(pid_t pid, int& status);

// "exit status 1", "killed by SIGKILL".
std::string DescribeWaitStatus(int status);
