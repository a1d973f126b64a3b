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
        line += written;
        length -= static_cast<size_t>(written);
    }
}

void ReportWrite(int status)
{
    static constexpr char kSuccess[] = "WritePacket Success!\n";
    static constexpr char kFailed[] = "WritePacket failed! ret = ";
    if (status >= 0) {
        PrintLine(kSuccess, sizeof kSuccess - 1);
        return;
    }
    char line[sizeof kFailed + 16];
    std::memcpy(line, kFailed, sizeof kFailed - 1);
    char* end = std::to_chars(line + sizeof kFailed - 1, line + sizeof line - 1, status).ptr;
    *end++ = '\n';
    PrintLine(line, static_cast<size_t>(end - line));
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
