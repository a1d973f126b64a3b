#include "supervisor/health.h"

const char* ReasonLabel(RestartReason reason)
{
    switch (reason) {
    case RestartReason::kStartFailed:
        return "start_failed";
    case RestartReason::kHeaderRefused:
        return "header_refused";
    case RestartReason::kOpenTimeout:
        return "open_timeout";
    case RestartReason::kNoPackets:
        return "no_packets";
    case RestartReason::kWriteFailures:
        return "write_failures";
    case RestartReason::kConnectionLost:
        return "connection_lost";
    case RestartReason::kExited:
        return "exited";
    case RestartReason::kExecFailed:
        return "exec_failed";
    }
    return "unknown";
}

HealthJudge::HealthJudge(Millis openTimeout, Millis stall) : openTimeout_(openTimeout), stall_(stall) {}

void HealthJudge::Start(Millis now)
{
    startedAt_ = now;
    opened_ = false;
    openedAt_ = 0;
    lastWritten_ = 0;
    written_ = 0;
    failuresSinceWritten_ = 0;
    lastFailedStatus_ = 0;
    due_ = false;
}

std::optional<RestartReason> HealthJudge::OnMessage(const Message& message, Millis now)
{
    if (due_) {
        return std::nullopt;
    }
    switch (message.kind) {
    case MessageKind::kStartFailed:
        due_ = true;
        return message.failure == StartFailure::kSinkHeader ? RestartReason::kHeaderRefused
                                                            : RestartReason::kStartFailed;
    case MessageKind::kSinkOpened:
        // The sink is opened after the source, so this completes the start.
        opened_ = true;
        openedAt_ = now;
        lastWritten_ = now;
        break;
    case MessageKind::kPacketWritten:
        ++written_;
        failuresSinceWritten_ = 0;
        lastWritten_ = now;
        break;
    case MessageKind::kPacketFailed:
        // A B-frame camera's first few packets fail; only time without a
        // single success counts.
        ++failuresSinceWritten_;
        lastFailedStatus_ = message.status;
        if (opened_ && ConnectionLost(message.status)) {
            due_ = true;
            return RestartReason::kConnectionLost;
        }
        break;
    case MessageKind::kPacketSkipped:
        // Neither success nor failure: such a stream is left out by design,
        // and with only these the stall rule sees that nothing is written.
    case MessageKind::kSourceOpened:
    case MessageKind::kOther:
        break;
    }
    // The time rules wait for OnTick: lines read together are all handed
    // over first, and one of them must not be judged by the others' time.
    return std::nullopt;
}

std::optional<RestartReason> HealthJudge::OnTick(Millis now)
{
    if (due_) {
        return std::nullopt;
    }
    if (!opened_) {
        if (now - startedAt_ >= openTimeout_) {
            due_ = true;
            return RestartReason::kOpenTimeout;
        }
        return std::nullopt;
    }
    if (now - lastWritten_ >= stall_) {
        due_ = true;
        return failuresSinceWritten_ > 0 ? RestartReason::kWriteFailures : RestartReason::kNoPackets;
    }
    return std::nullopt;
}

Millis HealthJudge::NextCheck() const
{
    if (due_) {
        return INT64_MAX;
    }
    return opened_ ? lastWritten_ + stall_ : startedAt_ + openTimeout_;
}
