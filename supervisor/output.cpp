#include "supervisor/output.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kLongestWrite = 65536;
constexpr int kWritesPerWake = 64;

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

void Flush(Output& output)
{
    OutputQueue& queue = output.queue;
    for (int i = 0; i < kWritesPerWake && !queue.Empty(); ++i) {
        // Also guards a descriptor that could not be made non-blocking.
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
        const ssize_t written = output.socket ? send(output.fd, next.data(), next.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                              : write(output.fd, next.data(), next.size());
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
    }
}
