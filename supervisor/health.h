#pragma once

#include <cstdint>
#include <optional>

#include "supervisor/clock.h"
#include "supervisor/relay_messages.h"

enum class RestartReason {
    kStartFailed,    // a start-failure message: the relay idles for ever after one
    kHeaderRefused,  // the sink refused the camera's streams: a codec FLV cannot carry
    kOpenTimeout,    // the start did not complete in time
    kNoPackets,      // started, then no packet written for the stall time
    kWriteFailures,  // started, then only failed writes for the stall time
    kConnectionLost, // a write found the RTMP connection broken or reset
    kExited,         // the relay ended by itself
    kExecFailed,     // the relay could not be run at all
};
constexpr int kRestartReasons = 8;

// Its label in the metrics.
const char* ReasonLabel(RestartReason reason);

// Judges one running relay from its lines and the passing time. A restart is
// due once, when one of its reasons is first seen.
class HealthJudge {
public:
    HealthJudge(Millis openTimeout, Millis stall);

    // A new relay process began at now.
    void Start(Millis now);

    // What a message makes due by itself: a start failure, a lost connection.
    std::optional<RestartReason> OnMessage(const Message& message, Millis now);
    // What the time makes due: the open timeout and the stall rules.
    std::optional<RestartReason> OnTick(Millis now);

    // The next moment OnTick could find a restart due.
    Millis NextCheck() const;

    // Both ends open: the relay is relaying, or trying to.
    bool Opened() const { return opened_; }
    Millis OpenedAt() const { return openedAt_; }
    std::uint64_t WrittenSinceStart() const { return written_; }
    int LastFailedStatus() const { return lastFailedStatus_; }

private:
    Millis openTimeout_;
    Millis stall_;
    Millis startedAt_ = 0;
    bool opened_ = false;
    Millis openedAt_ = 0;
    Millis lastWritten_ = 0;  // or the opening, before the first packet
    std::uint64_t written_ = 0;
    std::uint64_t failuresSinceWritten_ = 0;
    int lastFailedStatus_ = 0;
    bool due_ = false;
};
