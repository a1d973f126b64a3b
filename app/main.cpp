#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "app/endpoint_urls.h"
#include "app/relay_loop.h"
#include "endpoints/libraries.h"
#include "endpoints/sink.h"
#include "endpoints/source.h"

namespace {

// A standard descriptor left closed by whoever started us would be taken by
// the library's first socket, and the packet lines or the log would then be
// written into the camera's connection. Each closed one is put on /dev/null.
void OpenStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is fd itself, as those below it are open.
        const int opened = open("/dev/null", O_RDWR);
        if (opened > STDERR_FILENO) {
            close(opened);
        }
    }
}

}  // namespace

// Arguments and environment are ignored: the endpoints are built in.
int main()
{
    OpenStandardDescriptors();
    InitLibraries();

    const std::string sourceUrl = kSourceUrl;
    const std::string sinkUrl = kSinkUrl;

    int status = OpenInput(sourceUrl);
    // The sink is built from the source's streams, so it comes second.
    if (status >= 0) {
        status = OpenOutput(sinkUrl);
    }
    if (status < 0) {
        // The opening that failed has said why; nothing is retried.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(100));
        }
    }
    RunRelayLoop();
}
