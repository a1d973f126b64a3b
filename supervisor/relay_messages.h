#pragma once

#include <string_view>

// What one line of the relay's output says about its health.
enum class MessageKind {
    kOther,         // FFmpeg's own messages and anything else: passed on, not judged
    kSourceOpened,  // "Open input file  URL success"
    kSinkOpened,    // " Open output file success URL"
    kPacketWritten, // "WritePacket Success!"
    kPacketFailed,  // "WritePacket failed! ret = N"
    kPacketSkipped, // "WritePacket failed! ret = -95": a stream the sink does not carry
    kStartFailed,   // one of the relay's start-failure messages
};

// Which start failure, so that a long run of one kind can be told apart.
enum class StartFailure {
    kNone,
    kSourceOpen,
    kSourceStreams,
    kSinkContext,
    kSinkIo,
    kSinkCodec,
    kSinkHeader,
};

struct Message {
    MessageKind kind = MessageKind::kOther;
    StartFailure failure = StartFailure::kNone;
    int status = 0;              // the N of a failed write
    std::string_view text;       // a start failure's own words
    std::string_view before;     // what stands on its line before them
    std::string_view after;      // and after them: a library line joined to an unterminated message
};

Message ClassifyLine(std::string_view line);

// True for the lines that come once per packet, on the relay's stdout.
bool IsPacketLine(const Message& message);

// A failed write that means the RTMP connection is gone for good (a broken
// pipe or a reset): the relay never reconnects by itself.
bool ConnectionLost(int status);

// Who failed and how, for the supervisor's own log: "camera", "unreachable".
struct FaultName {
    const char* subject;
    const char* state;
};

FaultName StartFailureName(StartFailure failure);
