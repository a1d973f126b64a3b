/*
 * Recognises the relay's log lines by their wording and turns each into a Message. ClassifyLine
 * tries the packet lines first, then the failure texts, then the two opening lines, and a line
 * that fits none keeps the Message defaults. The texts must match the relay's output byte for
 * byte, blanks included. ConnectionLost and StartFailureName give meaning to the status and
 * failure found.
 */
#include "supervisor/relay_messages.h"

#include <cerrno>
#include <charconv>

namespace {

constexpr std::string_view kSourcePrefix = "Open input file  ";
constexpr std::string_view kSourceSuffix = " success";
constexpr std::string_view kSinkPrefix = " Open output file success ";
constexpr std::string_view kWritten = "WritePacket Success!";
constexpr std::string_view kFailedPrefix = "WritePacket failed! ret = ";

struct KnownFailure {
    std::string_view text;
    StartFailure failure;
};

// Three of these end without a line break, so whatever is logged next joins
// their line; any of them may follow an unterminated rest of another writer.
constexpr KnownFailure kFailures[] = {
    {"Input file open input failed", StartFailure::kSourceOpen},
    {"Find input file stream inform failed", StartFailure::kSourceStreams},
    {"open output context failed", StartFailure::kSinkContext},
    {"open avio failed", StartFailure::kSinkIo},
    {"copy coddec context failed", StartFailure::kSinkCodec},
    {"format write header failed", StartFailure::kSinkHeader},
};

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    // The size test must come first: on a shorter text the subtraction would wrap and substr would
    // throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Message ClassifyLine(std::string_view line)
{
    Message message;
    if (line == kWritten) {
        message.kind = MessageKind::kPacketWritten;
        return message;
    }
    if (StartsWith(line, kFailedPrefix)) {
        const std::string_view number = line.substr(kFailedPrefix.size());
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), message.status);
        // The number must reach the end of the line: "-32" is taken, "-32x" is not. In the second
        // case from_chars has already stored -32, which is why the other branch sets status back
        // to 0.
        if (error == std::errc() && end == number.data() + number.size()) {
            // EOPNOTSUPP is 95 on Linux, so "ret = -95" counts as skipped and "ret = -32" as
            // failed.
            message.kind = message.status == -EOPNOTSUPP ? MessageKind::kPacketSkipped : MessageKind::kPacketFailed;
        } else {
            message.status = 0;
        }
        return message;
    }
    for (const KnownFailure& known : kFailures) {
        // Searched for anywhere in the line: "abcopen avio failedxyz" gives before "abc" and after
        // "xyz", so neither neighbour's text is lost. The first entry found in table order wins.
        const size_t at = line.find(known.text);
        if (at != std::string_view::npos) {
            message.kind = MessageKind::kStartFailed;
            message.failure = known.failure;
            message.text = known.text;
            message.before = line.substr(0, at);
            message.after = line.substr(at + known.text.size());
            return message;
        }
    }
    if (StartsWith(line, kSourcePrefix) && EndsWith(line, kSourceSuffix)) {
        message.kind = MessageKind::kSourceOpened;
        return message;
    }
    // Only the beginning is compared, and it starts with a blank, so a line trimmed beforehand
    // would not match.
    if (StartsWith(line, kSinkPrefix)) {
        message.kind = MessageKind::kSinkOpened;
        return message;
    }
    return message;
}

bool IsPacketLine(const Message& message)
{
    return message.kind == MessageKind::kPacketWritten || message.kind == MessageKind::kPacketFailed ||
           message.kind == MessageKind::kPacketSkipped;
}

bool ConnectionLost(int status)
{
    // The relay reports errno values negated. HealthJudge restarts on either of these at once
    // after the opening, without waiting for the stall time, so a status added here skips that
    // wait too.
    return status == -EPIPE || status == -ECONNRESET;
}

FaultName StartFailureName(StartFailure failure)
{
    switch (failure) {
    case StartFailure::kSourceOpen:
        return {"camera", "unreachable"};
    case StartFailure::kSourceStreams:
        return {"camera", "gives no stream information"};
    case StartFailure::kSinkContext:
        return {"relay", "cannot make its FLV output"};
    case StartFailure::kSinkIo:
        return {"RTMP server", "not accepting the stream"};
    case StartFailure::kSinkCodec:
        return {"relay", "cannot copy the camera's stream parameters"};
    case StartFailure::kSinkHeader:
        return {"stream header", "not written"};
    case StartFailure::kNone:
        // kNone, and a value without a case of its own, get the general wording below.
        break;
    }
    return {"relay", "failed to start"};
}
