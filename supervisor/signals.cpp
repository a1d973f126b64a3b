#include "supervisor/signals.h"

#include <sys/signalfd.h>

namespace {

constexpr int kRead[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD};
// A closed log must not kill the supervisor; the others have no use here.
constexpr int kIgnored[] = {SIGPIPE, SIGUSR1, SIGUSR2};

// SIGALRM only cuts a write short (output.cpp): no SA_RESTART, and blocked
// but for that write, so that one sent from outside changes nothing.
void Interrupt(int) {}

bool Set(int signal, void (*handler)(int), ChildSignals& child)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    struct sigaction& given = child.actions[child.count];
    if (sigaction(signal, &action, &given) != 0) {
        return false;
    }
    if (signal == SIGTERM) {
        given = action;  // the relay's default: it ends
    }
    child.numbers[child.count++] = signal;
    return true;
}

}  // namespace

int SetUpSignals(ChildSignals& child)
{
    sigset_t read;
    sigemptyset(&read);
    for (const int signal : kRead) {
        sigaddset(&read, signal);
    }
    // All blocked while the dispositions change, so that none is lost or
    // fatal in between; an ignored signal would never reach the signalfd.
    sigset_t all;
    sigfillset(&all);
    if (sigprocmask(SIG_SETMASK, &all, &child.mask) != 0) {
        return -1;
    }
    sigdelset(&child.mask, SIGTERM);
    child.count = 0;
    for (const int signal : kRead) {
        if (!Set(signal, SIG_DFL, child)) {
            return -1;
        }
    }
    for (const int signal : kIgnored) {
        if (!Set(signal, SIG_IGN, child)) {
            return -1;
        }
    }
    if (!Set(SIGALRM, Interrupt, child)) {
        return -1;
    }
    const int fd = signalfd(-1, &read, SFD_NONBLOCK | SFD_CLOEXEC);
    sigset_t blocked = read;
    sigaddset(&blocked, SIGALRM);
    if (fd < 0 || sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) {
        return -1;
    }
    return fd;
}
