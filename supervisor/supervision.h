#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "supervisor/backoff.h"
#include "supervisor/clock.h"
#include "supervisor/fault_log.h"
#include "supervisor/health.h"
#include "supervisor/metrics.h"
#include "supervisor/options.h"

// One line the relay printed.
struct RelayLine {
    bool fromStdout = false;
    std::string text;
};

// One line for the supervisor's standard error.
struct LogLine {
    std::string text;
    bool fromRelay = false;  // the relay's own: the first to give way to a slow reader
};

// What the event loop is to do about an event, in this order.
struct Actions {
    std::vector<LogLine> log;
    std::vector<std::string> packetLines;  // for standard output
    int signal = 0;                        // for the relay's process group
    bool writeMetrics = false;
    bool start = false;                    // start a relay now
    bool exit = false;                     // done: exit with status 0
};

// Every decision of the supervisor, with no I/O: the event loop tells it
// what happened and when, and does what it answers. Once it has been told
// that the relay ended, it never asks to signal that relay or judges its
// lines again.
class Supervision {
public:
    Supervision(const Options& options, std::string relay, Millis now);

    // The supervisor has started: the first relay is due.
    void Begin(Millis now, Actions& actions);
    // A relay runs as pid since now (unixNow on the real-time clock).
    void Started(Millis now, double unixNow, pid_t pid, Actions& actions);
    // A relay could not be started; error says why, naming the relay.
    void NotStarted(Millis now, const std::string& error, Actions& actions);
    void Line(Millis now, const RelayLine& line, Actions& actions);
    // The relay ended with this wait status; last is what it wrote before.
    void Ended(Millis now, int status, const std::vector<RelayLine>& last, Actions& actions);
    // One of the signals that end the supervisor.
    void Signal(Millis now, int signal, Actions& actions);
    // Time has passed; called at NextDeadline at the latest.
    void Tick(Millis now, Actions& actions);

    Millis NextDeadline() const;
    MetricsSnapshot Metrics(Millis now) const;
    bool Done() const { return phase_ == Phase::kDone; }
    // Whether the reads of the relay's pipes may rest between wake-ups: only
    // while a relay relays. At its start and while the feed is away, each
    // line is read as it comes, for the times the log tells.
    bool ReadsMayRest() const { return Judged() && firstWritten_; }

private:
    enum class Phase {
        kStarting,     // a relay runs, its start not yet complete
        kRelaying,     // its start completed
        kRestarting,   // told to stop, so that a new one starts
        kWaiting,      // no relay: the backoff wait before the next
        kShuttingDown, // told to stop, and then the supervisor ends
        kDone,
    };

    bool Judged() const { return pid_ > 0 && (phase_ == Phase::kStarting || phase_ == Phase::kRelaying); }
    void PassOn(const std::string& line, Actions& actions);
    void HandleLine(Millis now, const RelayLine& line, bool judge, Actions& actions);
    void FirstPacket(Millis now, Actions& actions);
    void BeginRestart(RestartReason reason, Millis now, Actions& actions);
    void StopRelay(Millis now, Actions& actions);
    void Failed(RestartReason reason, const std::string& line, Millis wait, Millis now, Actions& actions);
    std::string Detail() const;
    void LogCountBeforeExit(Millis now, Actions& actions);
    void Finish(Actions& actions);

    const Options options_;
    const std::string relay_;
    HealthJudge judge_;
    Backoff backoff_;
    FaultLog faults_;

    Phase phase_ = Phase::kWaiting;
    pid_t pid_ = -1;  // the running relay, until it is reaped
    double startUnix_ = 0;
    Millis startedAt_ = 0;
    bool signalled_ = false;
    bool restartPending_ = false;  // told to stop for a restart, not yet ended
    bool killed_ = false;
    Millis killAt_ = 0;
    Millis spawnAt_ = 0;
    std::uint64_t spawned_ = 0;

    // The current attempt.
    bool sourceOpened_ = false;
    bool firstWritten_ = false;
    Millis firstWrittenAt_ = 0;
    Millis lostAt_ = 0;  // when a write found the connection gone
    RestartReason reason_ = RestartReason::kExited;
    std::string seen_;
    std::string subject_;
    std::string state_;
    std::string cause_;  // the relay's last library line
    std::vector<std::string> held_;

    bool everWritten_ = false;
    Millis supervisorStart_;
    Millis lastSuccess_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t restarts_[kRestartReasons] = {};
    std::uint64_t restartsTotal_ = 0;
    Millis summaryAt_;
    std::uint64_t summaryWritten_ = 0;
    std::uint64_t summaryFailed_ = 0;
    std::uint64_t summaryRestarts_ = 0;
    Millis metricsAt_;
};
