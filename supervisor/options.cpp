/*
 * Reads the command line into Options, one argument at a time, and stops at the first bad one with
 * a sentence in error for the caller to print. Both --name VALUE and --name=VALUE are taken. A
 * value is checked before it is stored, so a refused one leaves its field alone, though earlier
 * arguments have already been applied. An option given twice keeps the later value.
 */
#include "supervisor/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kLongestSeconds = 24 * 3600;

// Seconds, whole or with a fraction, from a tenth of a second to a day.
bool ParseSeconds(const std::string& text, Millis& value)
{
    // Digits with at most one point: no sign, blank, exponent or hex.
    const size_t digits = text.find_first_not_of("0123456789");
    // In "12.5" digits is 2, the point, and only digits follow, so the text is plain; "1.2.3"
    // fails at its second point and "-1" at its sign. Empty text and a lone point would pass here,
    // hence the two extra tests below.
    const bool plain = digits == std::string::npos ||
                       (text[digits] == '.' && text.find_first_not_of("0123456789", digits + 1) == std::string::npos);
    if (text.empty() || text == "." || !plain) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // errno was cleared above because strtod sets it on overflow and leaves it alone on success.
    if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0.1 || seconds > kLongestSeconds) {
        return false;
    }
    // Rounded, not cut: 2.0006 becomes 2001. The range check holds the result between 100 and
    // 86400000.
    value = static_cast<Millis>(std::llround(seconds * 1000));
    return true;
}

// NAME=VALUE as a Prometheus label NAME="VALUE": NAME as Prometheus names
// labels, not one of the supervisor's own; VALUE printable, with nothing that
// would need escaping.
bool ParseLabel(const std::string& text, std::string& label)
{
    // The first equals sign splits, so a=b=c gives the name a and the value b=c.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        return false;
    }
    const std::string name = text.substr(0, equals);
    const std::string value = text.substr(equals + 1);
    // name[0] exists, since an empty name was refused above. A label called reason or state would
    // stand twice on the samples that already carry one, and Prometheus reserves names that begin
    // with two underscores.
    const bool nameGood = name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789") ==
                              std::string::npos &&
                          !(name[0] >= '0' && name[0] <= '9') && name.rfind("__", 0) != 0 && name != "reason" &&
                          name != "state";
    bool valueGood = !value.empty() && value.size() <= 128;
    for (const char c : value) {
        // Leaves the ASCII characters 33 to 126. Bytes from 128 up fail one test or the other,
        // whether char is signed or not.
        valueGood = valueGood && c > ' ' && c < 127 && c != '"' && c != '\\';
    }
    if (!nameGood || !valueGood) {
        return false;
    }
    label = name + "=\"" + value + "\"";
    return true;
}

}  // namespace

const char* Usage()
{
    // The defaults in this text are written by hand and must be kept in step with those in
    // Options.
    return "usage: feedrelay-supervise [--relay PATH] [--open-timeout SECONDS] [--stall SECONDS]\n"
           "                           [--backoff-max SECONDS] [--metrics FILE] [--metrics-label NAME=VALUE]\n"
           "                           [--packet-lines]\n"
           "Runs the relay and starts it anew whenever it stops relaying.\n"
           "  --relay PATH            the relay to run (default: feedrelay beside this program)\n"
           "  --open-timeout SECONDS  longest start before a restart (default 20)\n"
           "  --stall SECONDS         longest time without a written packet (default 5)\n"
           "  --backoff-max SECONDS   longest wait between restarts (default 5)\n"
           "  --metrics FILE          keep health metrics in FILE, Prometheus text format\n"
           "  --metrics-label NAME=VALUE  put the label NAME=\"VALUE\" on every sample\n"
           "  --packet-lines          pass the relay's packet lines on to stdout\n"
           "  --help                  show this and exit\n";
}

ParseResult ParseOptions(int argc, const char* const* argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = name.find('=');
        // Only the first equals sign counts here too: --metrics-label=site=a leaves site=a for
        // ParseLabel. An argument without the two dashes stays whole and is refused as unknown
        // below.
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.erase(equals);
            hasValue = true;
        }
        if (name == "--help" || name == "--packet-lines") {
            if (hasValue) {
                error = name + " takes no value";
                return ParseResult::kBad;
            }
            // Alone only: a unit that passed it among its options would
            // print the usage and be started again, for ever.
            if (name == "--help") {
                if (argc > 2) {
                    error = "--help takes no other argument";
                    return ParseResult::kBad;
                }
                return ParseResult::kHelp;
            }
            options.packetLines = true;
            continue;
        }
        if (name != "--relay" && name != "--open-timeout" && name != "--stall" && name != "--backoff-max" &&
            name != "--metrics" && name != "--metrics-label") {
            // Quotes argv[i] and not name, which has lost its =VALUE by now.
            error = "unknown argument '" + std::string(argv[i]) + "'";
            return ParseResult::kBad;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                error = name + " needs a value";
                return ParseResult::kBad;
            }
            // Moves i on as well, so that the loop does not read the value as an option.
            value = argv[++i];
        }
        if (name == "--metrics-label") {
            if (!ParseLabel(value, options.metricsLabel)) {
                error = "--metrics-label wants NAME=VALUE (NAME letters, digits and _, not reason or state; VALUE "
                        "1 to 128 printable characters, no blank, quote or backslash), not '" + value + "'";
                return ParseResult::kBad;
            }
            continue;
        }
        if (name == "--relay" || name == "--metrics") {
            // Reached by --relay= or an empty argument. An empty relay path in Options means the
            // default, so it cannot also be a given value.
            if (value.empty()) {
                error = name + " needs a path";
                return ParseResult::kBad;
            }
            (name == "--relay" ? options.relay : options.metrics) = value;
            continue;
        }
        // Only the three time options get this far, so the last branch is --backoff-max. A new
        // option needs its own case before this point, or its value would land in backoffMax.
        Millis& target = name == "--open-timeout" ? options.openTimeout
                         : name == "--stall"      ? options.stall
                                                  : options.backoffMax;
        if (!ParseSeconds(value, target)) {
            error = name + " wants seconds from 0.1 to 86400, not '" + value + "'";
            return ParseResult::kBad;
        }
    }
    return ParseResult::kRun;
}
