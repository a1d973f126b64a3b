#include "supervisor/child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void CloseBoth(int pipe[2])
{
    close(pipe[0]);
    close(pipe[1]);
}

// Only async-signal-safe calls between fork and exec. Any failure is sent
// back on the status pipe, which exec closes.
[[noreturn]] void RunChild(const char* path, pid_t parent, int out, int err, int status,
                           const ChildSignals& signals)
{
    int error = 0;
    // Set before checking the parent: had it died before prctl, the check sees it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        error = errno;
    } else if (getppid() != parent) {
        _exit(127);
    }
    const int null = error == 0 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (error == 0 && (null < 0 || setpgid(0, 0) != 0 || dup2(null, STDIN_FILENO) < 0 ||
                       dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)) {
        error = errno;
    }
    if (error == 0) {
        for (int i = 0; i < signals.count; ++i) {
            sigaction(signals.numbers[i], &signals.actions[i], nullptr);
        }
        sigprocmask(SIG_SETMASK, &signals.mask, nullptr);
        char* const argv[] = {const_cast<char*>(path), nullptr};
        execv(path, argv);
        error = errno;
    }
    ssize_t ignored = write(status, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

}  // namespace

SpawnResult SpawnChild(const std::string& path, const ChildSignals& signals, ChildProcess& child)
{
    int out[2];
    int err[2];
    int status[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {errno, false};
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        CloseBoth(out);
        return {error, false};
    }
    if (pipe2(status, O_CLOEXEC) != 0) {
        const int error = errno;
        CloseBoth(out);
        CloseBoth(err);
        return {error, false};
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        CloseBoth(out);
        CloseBoth(err);
        CloseBoth(status);
        return {error, false};
    }
    if (pid == 0) {
        RunChild(path.c_str(), parent, out[1], err[1], status[1], signals);
    }
    // Both sides set the group, so that it exists before either signals it.
    setpgid(pid, pid);
    close(out[1]);
    close(err[1]);
    close(status[1]);
    // Nothing to read once exec has closed the pipe; an errno if it failed.
    int error = 0;
    ssize_t got;
    while ((got = read(status[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int ignored;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        close(out[0]);
        close(err[0]);
        return {error, true};
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    child.pid = pid;
    child.out = out[0];
    child.err = err[0];
    return {};
}

bool ChildHasEnded(pid_t pid)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) {
            return errno == ECHILD;  // no longer a child: gone all the same
        }
    }
}

int ReapChild(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) {
            return status;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void SignalChild(pid_t pid, int signal)
{
    kill(-pid, signal);
    kill(pid, signal);
}

void ReapOthers(pid_t relay)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == relay) {
            return;  // none, or only the relay, which has its own reaping
        }
        int ignored;
        waitpid(info.si_pid, &ignored, 0);
    }
}
