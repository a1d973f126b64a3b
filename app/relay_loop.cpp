#include "app/relay_loop.h"

#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "transfer/read_packet.h"
#include "transfer/write_packet.h"

namespace {

// False while the last byte that reached standard output is a line end. A
// write that a full disk cuts short leaves its line open; the next line then
// begins by ending it, so that every later line stands whole.
bool lineOpen = false;

// A whole line in one write to standard output: nothing is buffered, so
// every line is out (flushed) as soon as it is printed.
void PrintLine(const char* line, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(STDOUT_FILENO, line, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        if (written > 0) {
            lineOpen = line[written - 1] != '\n';
        }
        line += written;
        length -= static_cast<size_t>(written);
    }
}

void ReportWrite(int status)
{
    static constexpr char kSuccess[] = "WritePacket Success!\n";
    static constexpr char kFailed[] = "WritePacket failed! ret = ";
    // line[0] ends a line left open; the report itself starts at line + 1.
    char line[1 + sizeof kFailed + 16];
    line[0] = '\n';
    char* end = line + 1;
    if (status >= 0) {
        std::memcpy(end, kSuccess, sizeof kSuccess - 1);
        end += sizeof kSuccess - 1;
    } else {
        std::memcpy(end, kFailed, sizeof kFailed - 1);
        end = std::to_chars(end + sizeof kFailed - 1, line + sizeof line - 1, status).ptr;
        *end++ = '\n';
    }
    const char* start = lineOpen ? line : line + 1;
    PrintLine(start, static_cast<size_t>(end - start));
}

}  // namespace

void RunRelayLoop()
{
    for (;;) {
        PacketHandle packet = ReadPacket();
        if (!packet) {
            // Once the source has gone, reads fail at once; without a pause
            // the loop would hold a whole core while relaying nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ReportWrite(WritePacket(packet));
    }
}
