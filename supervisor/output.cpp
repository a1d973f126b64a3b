#include "supervisor/output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t kLongestWrite = 65536;
constexpr int kWritesPerWake = 64;
// A write that may block is cut short after this; the timer fires again
// each time after, so that a shot that comes before the write begins is
// followed by one within it.
constexpr suseconds_t kWriteBoundMicros = 20000;
// After a write cut short, the reader is not waited for again until then:
// meanwhile the queue fills and drops as for any slow reader.
constexpr Millis kRestAfterCut = kSecond;

// A write that returns within about twice kWriteBoundMicros, with what fit
// or EINTR: SIGALRM has a handler without SA_RESTART (see signals.cpp) and
// is blocked but for the write.
ssize_t BoundedWrite(int fd, const char* data, size_t size)
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    const itimerval bound = {{0, kWriteBoundMicros}, {0, kWriteBoundMicros}};
    setitimer(ITIMER_REAL, &bound, nullptr);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    const ssize_t written = write(fd, data, size);
    const int error = errno;
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    errno = error;
    return written;
}

}  // namespace

void OpenOutput(int given, Output& output)
{
    output.fd = given;
    struct stat info {};
    if (fstat(given, &info) != 0) {
        output.queue.Close();  // not open: nowhere to write
        return;
    }
    output.socket = S_ISSOCK(info.st_mode);
    output.pipe = S_ISFIFO(info.st_mode);
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        const std::string path = "/proc/self/fd/" + std::to_string(given);
        const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            output.fd = own;
        } else {
            output.bounded = true;
        }
    }
}

bool SameTarget(int a, int b)
{
    struct stat first {};
    struct stat second {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

int WriteTarget(const Output& output, Millis now)
{
    return output.queue.Empty() || now < output.restUntil ? -1 : output.fd;
}

Millis WriteAgainAt(const Output& output, Millis now)
{
    return output.queue.Empty() || now >= output.restUntil ? INT64_MAX : output.restUntil;
}

void Flush(Output& output, Millis now)
{
    OutputQueue& queue = output.queue;
    if (now < output.restUntil) {
        return;
    }
    for (int i = 0; i < kWritesPerWake && !queue.Empty(); ++i) {
        pollfd ready = {output.fd, POLLOUT, 0};
        if (poll(&ready, 1, 0) <= 0) {
            return;
        }
        if ((ready.revents & (POLLERR | POLLNVAL)) != 0) {
            queue.Close();  // nowhere left to write
            return;
        }
        std::string_view next = queue.Next(output.pipe ? PIPE_BUF : kLongestWrite);
        const size_t lineEnd = next.rfind('\n');
        if (lineEnd != std::string_view::npos) {
            next = next.substr(0, lineEnd + 1);
        }
        ssize_t written;
        if (output.socket) {
            written = send(output.fd, next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (output.bounded) {
            written = BoundedWrite(output.fd, next.data(), next.size());
            if (written < static_cast<ssize_t>(next.size()) && (written >= 0 || errno == EINTR)) {
                output.restUntil = now + kRestAfterCut;
            }
        } else {
            written = write(output.fd, next.data(), next.size());
        }
        if (written > 0) {
            queue.Consumed(static_cast<size_t>(written));
        } else if (written < 0 && (errno == EPIPE || errno == EBADF || errno == EINVAL || errno == ECONNRESET)) {
            queue.Close();  // its reader has gone for good
            return;
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
            queue.Consumed(queue.Bytes());  // a full disk, say: what waits is lost, later lines may pass
            return;
        } else if (written < 0 && errno == EAGAIN) {
            return;
        }
        if (now < output.restUntil) {
            return;
        }
    }
}
