#include "supervisor/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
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

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void RunChild(const char* path, pid_t parent, int out, int err, const sigset_t& mask,
                           const struct sigaction& sigpipe)
{
    // Set before checking the parent: had it died before prctl, the check sees it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(127);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        _exit(127);
    }
    sigaction(SIGPIPE, &sigpipe, nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    execv(path, argv);
    const char* reason = strerror(errno);
    static constexpr char kPrefix[] = "feedrelay-supervise: cannot run the relay: ";
    ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
    ignored = write(STDERR_FILENO, reason, strlen(reason));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(127);
}

}  // namespace

int SpawnChild(const std::string& path, const sigset_t& childMask, const struct sigaction& childSigpipe,
               ChildProcess& child)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return errno;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        CloseBoth(out);
        return error;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        CloseBoth(out);
        CloseBoth(err);
        return error;
    }
    if (pid == 0) {
        RunChild(path.c_str(), parent, out[1], err[1], childMask, childSigpipe);
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    child.pid = pid;
    child.out = out[0];
    child.err = err[0];
    return 0;
}

bool ReapChild(pid_t pid, int& status)
{
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            return true;
        }
        if (reaped < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

std::string DescribeWaitStatus(int status)
{
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "killed by " + (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal));
    }
    return "wait status " + std::to_string(status);
}
