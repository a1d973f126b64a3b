#pragma once

#include <cstdint>
#include <string>

#include "supervisor/clock.h"

// 12345 as "12,345": counts in log lines are read by people.
std::string GroupedNumber(std::uint64_t value);

// A length of time as "42 s", "3 min 5 s" or "2 h 10 min": the whole units
// gone by, so that a time told is never longer than it was.
std::string Duration(Millis span);

// Seconds as given on the command line ("5", "0.5"), without a trailing ".0".
std::string Seconds(Millis span);

// A wait status as "exit status 1" or "killed by SIGKILL".
std::string DescribeWaitStatus(int status);
