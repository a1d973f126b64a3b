#include "supervisor/relay_messages.h"

#include <charconv>

namespace {

constexpr std::string_view kSourcePrefix = "Open input file  ";
constexpr std::string_view kSourceSuffix = " success";
constexpr std::string_view kSinkPrefix = " Open output file success ";
constexpr std::string_view kWritten = "WritePacket Success!";
constexpr std::string_view kFailedPrefix = "WritePacket failed! ret = ";

struct KnownFailure {
    std::string_view text;
    bool endsLine;  // the other three are completed by whoever reads them
    StartFailure failure;
};

constexpr KnownFailure kFailures[] = {
    {"Input file open input failed", true, StartFailure::kSourceOpen},
    {"Find input file stream inform failed", true, StartFailure::kSourceStreams},
    {"open output context failed", true, StartFailure::kSinkContext},
    {"open avio failed", false, StartFailure::kSinkIo},
    {"copy coddec context failed", false, StartFailure::kSinkCodec},
    {"format write header failed", false, StartFailure::kSinkHeader},
};

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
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
        if (error == std::errc() && end == number.data() + number.size()) {
            message.kind = MessageKind::kPacketFailed;
        } else {
            message.status = 0;
        }
        return message;
    }
    if (StartsWith(line, kSourcePrefix) && EndsWith(line, kSourceSuffix)) {
        message.kind = MessageKind::kSourceOpened;
        return message;
    }
    if (StartsWith(line, kSinkPrefix)) {
        message.kind = MessageKind::kSinkOpened;
        return message;
    }
    for (const KnownFailure& known : kFailures) {
        // An unterminated message may have been joined to what came before it.
        if (known.endsLine ? line == known.text : EndsWith(line, known.text)) {
            message.kind = MessageKind::kStartFailed;
            message.failure = known.failure;
            return message;
        }
    }
    return message;
}

bool IsPacketLine(const Message& message)
{
    return message.kind == MessageKind::kPacketWritten || message.kind == MessageKind::kPacketFailed;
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
        break;
    }
    return {"relay", "failed to start"};
}
