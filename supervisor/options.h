#pragma once

#include <string>

#include "supervisor/clock.h"

struct Options {
    std::string relay;  // empty: the feedrelay beside this program
    Millis openTimeout = 20 * kSecond;
    Millis stall = 5 * kSecond;
    Millis backoffMax = 5 * kSecond;
    std::string metrics;
    std::string metricsLabel;  // NAME="VALUE" on every sample, empty for none
    bool packetLines = false;
};

enum class ParseResult { kRun, kHelp, kBad };

// On kBad, error says what was wrong.
ParseResult ParseOptions(int argc, const char* const* argv, Options& options, std::string& error);

const char* Usage();
