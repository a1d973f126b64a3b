/*
 * Turns the command line into one supervised run: the options are parsed, the relay's path is
 * settled and checked, signals are set up, and the event loop takes over, its result becoming the
 * exit status. What fails before the loop ends the program with a message on stderr, with status 2
 * for bad options and 1 for the rest.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "supervisor/event_loop.h"
#include "supervisor/options.h"
#include "supervisor/signals.h"
#include "supervisor/supervision.h"

namespace {

std::string DefaultRelay()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminator, so the length it returns must bound the string below.
    if (length <= 0) {
        return "feedrelay";
    }
    std::string self(path, static_cast<size_t>(length));
    const size_t slash = self.rfind('/');
    // For /opt/x/feedrelay-supervise slash is 6, and the seven characters kept are "/opt/x/", the
    // slash included.
    return self.substr(0, slash + 1) + "feedrelay";
}

Millis MonotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Millis>(now.tv_sec) * kSecond + now.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    switch (ParseOptions(argc, argv, options, error)) {
    case ParseResult::kHelp:
        std::fputs(Usage(), stdout);
        return 0;
    case ParseResult::kBad:
        // Two lines, not the usage: a unit that fails on it keeps every line.
        std::fprintf(stderr, "feedrelay-supervise: %s\nTry 'feedrelay-supervise --help' for the options.\n",
                     error.c_str());
        return 2;
    case ParseResult::kRun:
        break;
    }
    const std::string relay = options.relay.empty() ? DefaultRelay() : options.relay;
    if (access(relay.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "feedrelay-supervise: cannot run the relay %s: %s\n", relay.c_str(), std::strerror(errno));
        return 1;
    }
    ChildSignals childSignals;
    const int signals = SetUpSignals(childSignals);
    if (signals < 0) {
        std::perror("feedrelay-supervise: cannot set up its signals");
        return 1;
    }
    Supervision supervision(options, relay, MonotonicNow());
    return RunEventLoop(supervision, relay, options.metrics, signals, childSignals);
}
