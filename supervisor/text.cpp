/*
 * Puts counts, times and wait statuses into words for log lines; the functions keep no state and
 * do not depend on each other.
 */
#include "supervisor/text.h"

#include <algorithm>
#include <cstring>
#include <sys/wait.h>

std::string GroupedNumber(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: in "12345" before the 3. The
        // test of i keeps "123" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            grouped += ',';
        }
        grouped += digits[i];
    }
    return grouped;
}

std::string Duration(Millis span)
{
    // A negative span counts as 0.
    const Millis seconds = std::max<Millis>(span, 0) / kSecond;
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    }
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::string Seconds(Millis span)
{
    std::string text = std::to_string(span / kSecond);
    // Adding kSecond keeps the leading zeros: 50 ms gives "1050", then "050", and "0.05 s" in the
    // end. For whole seconds find_last_not_of gives npos, which plus 1 is 0, so all of "000" goes.
    std::string fraction = std::to_string(kSecond + span % kSecond).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    if (!fraction.empty()) {
        text += '.' + fraction;
    }
    return text + " s";
}

std::string DescribeWaitStatus(int status)
{
    // Tested before the macros, which would decode -1 like a real status.
    if (status == -1) {
        return "exit status unknown (reaped elsewhere)";
    }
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
