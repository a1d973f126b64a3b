/*
 * Turns what happens to the relay into Actions for the caller to carry out, with the times handed
 * in as now. Started opens an attempt, and HandleLine and Tick feed judge_, whose verdict goes to
 * BeginRestart. That only asks for a SIGTERM. Ended, once the relay is gone, chooses the wait, and
 * Failed sets spawnAt_, at which Tick asks for the next start. Signal leads to Finish instead, by
 * way of Ended if a relay still runs. phase_ and pid_ decide which of these steps apply.
 */
#include "supervisor/supervision.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "supervisor/relay_messages.h"
#include "supervisor/text.h"

namespace {

// From SIGTERM to SIGKILL.
constexpr Millis kGrace = 2 * kSecond;
// Counted from judge_.OpenedAt(), and only with a packet written, before the backoff starts
// afresh.
constexpr Millis kHealthyForReset = 60 * kSecond;
constexpr Millis kSummaryEvery = 60 * kSecond;
constexpr Millis kMetricsEvery = 5 * kSecond;
constexpr Millis kRelayedBeforeAtOnce = 2 * kSecond;
// Lines of an attempt held back while a fault goes on; the rest are dropped.
constexpr size_t kMostHeld = 64;
// In bytes, before the "..." that Trimmed adds to a longer text.
constexpr size_t kLongestCause = 300;
constexpr char kCodecHint[] = "FLV cannot carry the camera's codec: see \"When things go wrong\" in the README";

// sigabbrev_np gives "TERM" without the "SIG", and null for a number it has no name for.
std::string SignalName(int signal)
{
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal);
}

// A blank text comes back empty, which HandleLine takes to mean that there is no cause to keep.
std::string Trimmed(std::string text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    text = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    return text.size() > kLongestCause ? text.substr(0, kLongestCause) + "..." : text;
}

}  // namespace

// summaryAt_ and metricsAt_ start at now, so the first summary and the first periodic metrics come
// a full interval later.
Supervision::Supervision(const Options& options, std::string relay, Millis now)
    : options_(options), relay_(std::move(relay)), judge_(options.openTimeout, options.stall),
      backoff_(options.backoffMax), supervisorStart_(now), summaryAt_(now), metricsAt_(now)
{
}

// The phase stays kWaiting, so Tick repeats the request until Started or NotStarted answers it.
void Supervision::Begin(Millis now, Actions& actions)
{
    spawnAt_ = now;
    actions.start = true;
}

// Clears what belongs to one attempt. subject_ and state_ stay, because PassOn compares them with
// the fault still going on, and firstWrittenAt_ stays too, so it means something only while
// firstWritten_ is set.
void Supervision::Started(Millis now, double unixNow, pid_t pid, Actions& actions)
{
    pid_ = pid;
    startUnix_ = unixNow;
    startedAt_ = now;
    signalled_ = false;
    killed_ = false;
    sourceOpened_ = false;
    firstWritten_ = false;
    cause_.clear();
    held_.clear();
    // Only the first start gets a line here; the later ones are announced by the line of the
    // failure before them.
    if (spawned_++ == 0) {
        actions.log.push_back({"started the relay " + relay_ + " (pid " + std::to_string(pid) + ")"});
    }
    judge_.Start(now);
    phase_ = Phase::kStarting;
    actions.writeMetrics = true;
}

// No process exists, so no Ended will follow: the failure is named, counted and given its wait
// here. cause_ is cleared to keep an earlier attempt's words out of Detail.
void Supervision::NotStarted(Millis now, const std::string& error, Actions& actions)
{
    reason_ = RestartReason::kExecFailed;
    subject_ = "relay";
    state_ = "cannot be run";
    cause_.clear();
    const Millis wait = backoff_.Next();
    Failed(reason_, error + "; trying again in " + Seconds(wait), wait, now, actions);
}

// Judged() is asked anew for each line, so once one line brings a restart, those after it are
// still counted and passed on but bring no second verdict.
void Supervision::Line(Millis now, const RelayLine& line, Actions& actions)
{
    HandleLine(now, line, Judged(), actions);
}

void Supervision::PassOn(const std::string& line, Actions& actions)
{
    // While a fault goes on, an attempt's lines wait for its outcome: a
    // repeat of the same fault drops them with its own line.
    if (faults_.InFault() && !faults_.InFull(subject_, state_)) {
        // The earliest lines are the ones kept.
        if (held_.size() < kMostHeld) {
            held_.push_back(line);
        }
        return;
    }
    actions.log.push_back({line, true});
}

// The steps run in a fixed order: pass on, count, note the cause, then judge. The verdict comes
// last because BeginRestart builds on the subject_, state_ and seen_ that a start failure's
// message has just set.
void Supervision::HandleLine(Millis now, const RelayLine& line, bool judge, Actions& actions)
{
    Message message = ClassifyLine(line.text);
    if (IsPacketLine(message) && !line.fromStdout) {
        message.kind = MessageKind::kOther;  // the packet lines are the relay's stdout
    }
    if (IsPacketLine(message)) {
        if (options_.packetLines) {
            actions.packetLines.push_back(line.text);
        }
    } else {
        PassOn(line.text, actions);
    }
    // Counted whenever they come: each is a packet the relay reported on.
    switch (message.kind) {
    case MessageKind::kPacketWritten:
        ++written_;
        lastSuccess_ = now;
        break;
    case MessageKind::kPacketFailed:
        ++failed_;
        break;
    case MessageKind::kPacketSkipped:
        ++skipped_;
        break;
    default:
        break;
    }
    // The cause is the attempt's, whether or not its lines are judged: a
    // relay that says why and ends is read after its end.
    if (message.kind == MessageKind::kStartFailed) {
        // The library's words may share the line with the relay's message, on either side of it.
        // If there are none, the cause from an earlier line stands.
        const std::string around = Trimmed(std::string(message.before) + " " + std::string(message.after));
        if (!around.empty()) {
            cause_ = around;
        }
    } else if (message.kind == MessageKind::kOther && !line.fromStdout && !Trimmed(line.text).empty()) {
        // Each later line replaces the one before, so the attempt's last non-blank line of this
        // kind is what Detail tells.
        cause_ = Trimmed(line.text);
    }
    if (!judge) {
        return;  // a relay on its way out, or gone, is not judged
    }
    switch (message.kind) {
    case MessageKind::kPacketWritten:
        if (!firstWritten_) {
            FirstPacket(now, actions);
        }
        break;
    case MessageKind::kSourceOpened:
        sourceOpened_ = true;
        break;
    case MessageKind::kSinkOpened:
        // Only a judged line gets here, so a late message cannot bring a relay being stopped back
        // to kRelaying.
        if (phase_ != Phase::kRelaying) {
            phase_ = Phase::kRelaying;
            actions.writeMetrics = true;
        }
        break;
    case MessageKind::kStartFailed: {
        const FaultName name = StartFailureName(message.failure);
        subject_ = name.subject;
        state_ = name.state;
        seen_ = subject_ + " " + state_ + " (" + std::string(message.text) + ")";
        break;
    }
    default:
        break;
    }
    if (const auto reason = judge_.OnMessage(message, now)) {
        BeginRestart(*reason, now, actions);
    }
}

// The held lines go out before the recovery lines, as they were printed earlier. everWritten_
// outlives the attempt, so the "relaying" line appears once in the supervisor's life.
void Supervision::FirstPacket(Millis now, Actions& actions)
{
    firstWritten_ = true;
    firstWrittenAt_ = now;
    for (std::string& line : held_) {
        actions.log.push_back({std::move(line), true});
    }
    held_.clear();
    std::vector<std::string> lines;
    faults_.Recovered(now, lines);
    for (std::string& line : lines) {
        actions.log.push_back({std::move(line)});
    }
    if (!everWritten_) {
        actions.log.push_back({"relaying: first packet written " + Duration(now - startedAt_) + " after the start (pid " +
                               std::to_string(pid_) + ")"});
        everWritten_ = true;
    }
}

// Names the fault and asks the relay to stop, no more: the restart is counted and timed in Ended,
// after the old process is gone, so that two relays never run at once.
void Supervision::BeginRestart(RestartReason reason, Millis now, Actions& actions)
{
    reason_ = reason;
    const std::string relayed = GroupedNumber(judge_.WrittenSinceStart()) + " relayed";
    switch (reason) {
    case RestartReason::kStartFailed:
        break;  // seen_ and the fault's name come with the message
    case RestartReason::kHeaderRefused:
        seen_ += ": " + std::string(kCodecHint);
        break;
    case RestartReason::kOpenTimeout:
        // Once the source has opened, the camera has answered, and what the start still waits for
        // is the server.
        subject_ = sourceOpened_ ? "RTMP server" : "camera";
        state_ = "does not answer";
        seen_ = subject_ + " " + state_ + ": start not complete after " + Seconds(options_.openTimeout);
        break;
    case RestartReason::kNoPackets:
        subject_ = "feed";
        state_ = "stalled";
        // With a stall limit of 10 s this reads "no packet for 10 s after 1,234 relayed", or
        // "after the start" if nothing was written.
        seen_ = "no packet for " + Seconds(options_.stall) + " after " +
                (judge_.WrittenSinceStart() > 0 ? relayed : std::string("the start"));
        break;
    case RestartReason::kWriteFailures:
        subject_ = "RTMP server";
        state_ = "rejects the packets";
        seen_ = "only failed writes (ret = " + std::to_string(judge_.LastFailedStatus()) + ") for " +
                Seconds(options_.stall) + " after " + relayed;
        break;
    case RestartReason::kConnectionLost:
        // Taken now and not in Ended, so that the time the relay needs to stop does not count as
        // relaying.
        lostAt_ = now;
        subject_ = "RTMP server";
        state_ = "connection lost";
        seen_ = "RTMP connection lost (ret = " + std::to_string(judge_.LastFailedStatus()) + ") after " + relayed;
        break;
    // Ended and NotStarted name these two themselves.
    case RestartReason::kExited:
    case RestartReason::kExecFailed:
        break;
    }
    // From here Judged() is false, which keeps a second verdict from overwriting this one.
    phase_ = Phase::kRestarting;
    restartPending_ = true;
    StopRelay(now, actions);
    actions.writeMetrics = true;
}

// Both BeginRestart and Signal come here. A SIGTERM at 10 s sets the SIGKILL for 12 s, and a stop
// signal arriving at 11 s does not put it off.
void Supervision::StopRelay(Millis now, Actions& actions)
{
    if (signalled_) {
        return;  // already on its way out: its SIGKILL stays due
    }
    actions.signal = SIGTERM;
    signalled_ = true;
    killed_ = false;
    killAt_ = now + kGrace;
}

// The hint follows the relay's own words after "; ", or stands alone if there are none.
std::string Supervision::Detail() const
{
    std::string detail = cause_.empty() ? "" : "last from the relay: " + cause_;
    if (reason_ == RestartReason::kHeaderRefused) {
        detail += (detail.empty() ? "" : "; ") + std::string(kCodecHint);
    }
    return detail;
}

// The callers set subject_, state_, reason_ and cause_ first, since the fault log is given all of
// them, directly or through Detail. Held lines are logged ahead of the fault's line if it is told
// in full, and dropped otherwise.
void Supervision::Failed(RestartReason reason, const std::string& line, Millis wait, Millis now, Actions& actions)
{
    ++restarts_[static_cast<int>(reason)];
    ++restartsTotal_;
    if (faults_.InFull(subject_, state_)) {
        for (std::string& held : held_) {
            actions.log.push_back({std::move(held), true});
        }
    }
    held_.clear();
    std::vector<std::string> lines;
    faults_.Fault(subject_, state_, line, Detail(), lastSuccess_, now, lines);
    for (std::string& text : lines) {
        actions.log.push_back({std::move(text)});
    }
    phase_ = Phase::kWaiting;
    // A wait of 0 makes the start due at the next Tick.
    spawnAt_ = now + wait;
    actions.writeMetrics = true;
}

// Before the exit line: the attempts of a fault not yet logged, and the
// lines of the last attempt, which its exit line tells in full.
void Supervision::LogCountBeforeExit(Millis now, Actions& actions)
{
    std::vector<std::string> lines;
    faults_.Stopped(now, lines);
    for (std::string& line : lines) {
        actions.log.push_back({std::move(line)});
    }
    for (std::string& held : held_) {
        actions.log.push_back({std::move(held), true});
    }
    held_.clear();
}

void Supervision::Ended(Millis now, int status, const std::vector<RelayLine>& last, Actions& actions)
{
    // Kept for the log lines, as pid_ is cleared before anything else: with it at -1, no later
    // step can signal a process that has been reaped.
    const pid_t pid = pid_;
    pid_ = -1;
    startUnix_ = 0;
    // Read before the outcome is worked out, because these lines may still change the counts and
    // the cause_ that Detail reports.
    for (const RelayLine& line : last) {
        HandleLine(now, line, false, actions);
    }
    const std::string ended = DescribeWaitStatus(status);
    if (phase_ == Phase::kShuttingDown) {
        LogCountBeforeExit(now, actions);
        // A restart under way when the stop came still counts, with its cause.
        if (restartPending_) {
            // Failed is not called on this path, as it would set up another start, so the restart
            // is counted here.
            ++restarts_[static_cast<int>(reason_)];
            ++restartsTotal_;
            actions.log.push_back({seen_ + "; stopped the relay (pid " + std::to_string(pid) + "): " + ended + "; exiting"});
        } else {
            actions.log.push_back({"the relay (pid " + std::to_string(pid) + ") stopped: " + ended + "; exiting"});
        }
        restartPending_ = false;
        Finish(actions);
        return;
    }
    restartPending_ = false;
    std::string line;
    if (phase_ == Phase::kRestarting) {
        line = seen_ + "; stopped the relay (pid " + std::to_string(pid) + "): " + ended;
    } else {
        // A start failure found only among the last lines was not judged, so it ends up here too,
        // with its words in cause_.
        reason_ = RestartReason::kExited;
        subject_ = "relay";
        state_ = "ends by itself";
        line = "the relay (pid " + std::to_string(pid) + ") ended by itself: " + ended;
    }
    // A connection lost after relaying is a server restarted or a network
    // blip: the new relay goes at once, and the waits come only if the
    // server stays away.
    // Only after a while of relaying: a server that takes a packet or two
    // and resets every connection gets the waits like any other fault.
    const bool atOnce = reason_ == RestartReason::kConnectionLost && firstWritten_ &&
                        lostAt_ - firstWrittenAt_ >= kRelayedBeforeAtOnce;
    // A first packet at 10 s and a loss at 11.5 s make 1.5 s of relaying, so the wait applies; a
    // loss at 12 s restarts at once. That case leaves the backoff untouched, as Next() is not
    // called.
    const Millis wait = atOnce ? 0 : backoff_.Next();
    line += atOnce ? "; restarting it at once" : "; restarting it in " + Seconds(wait);
    Failed(reason_, line, wait, now, actions);
}

void Supervision::Signal(Millis now, int signal, Actions& actions)
{
    if (phase_ == Phase::kShuttingDown || phase_ == Phase::kDone) {
        return;  // already ending, with its SIGKILL due if need be
    }
    phase_ = Phase::kShuttingDown;
    // Between two attempts there is no process whose end could be awaited, so the supervisor
    // finishes right here.
    if (pid_ < 0) {
        LogCountBeforeExit(now, actions);
        actions.log.push_back({SignalName(signal) + " received; no relay running; exiting"});
        Finish(actions);
        return;
    }
    actions.log.push_back({SignalName(signal) + " received; stopping the relay (pid " + std::to_string(pid_) + ")"});
    // Does nothing if a restart had already sent SIGTERM; restartPending_ then lets Ended tell
    // that restart's cause as well.
    StopRelay(now, actions);
    actions.writeMetrics = true;
}

void Supervision::Finish(Actions& actions)
{
    phase_ = Phase::kDone;
    actions.writeMetrics = true;
    actions.exit = true;
}

void Supervision::Tick(Millis now, Actions& actions)
{
    if (phase_ == Phase::kDone) {
        return;
    }
    // Comes first: a verdict here changes the phase, so the same Tick cannot go on to reset the
    // backoff for an attempt that just failed.
    if (Judged()) {
        if (const auto reason = judge_.OnTick(now)) {
            BeginRestart(*reason, now, actions);
        }
    }
    if (phase_ == Phase::kRelaying && judge_.WrittenSinceStart() > 0 && now - judge_.OpenedAt() >= kHealthyForReset) {
        backoff_.Reset();
    }
    // killed_ limits this to one SIGKILL per relay; after it, only Ended moves things on.
    if (pid_ > 0 && signalled_ && !killed_ && now >= killAt_) {
        actions.log.push_back({"the relay (pid " + std::to_string(pid_) + ") did not end within " + Seconds(kGrace) +
                               " of SIGTERM; sending SIGKILL"});
        actions.signal = SIGKILL;
        killed_ = true;
    }
    if (phase_ == Phase::kWaiting && pid_ < 0 && now >= spawnAt_) {
        actions.start = true;
    }
    std::vector<std::string> lines;
    faults_.Tick(now, lines);
    for (std::string& line : lines) {
        actions.log.push_back({std::move(line)});
    }
    if (now - summaryAt_ >= kSummaryEvery) {
        actions.log.push_back({"last minute: " + GroupedNumber(written_ - summaryWritten_) + " packets relayed, " +
                               GroupedNumber(failed_ - summaryFailed_) + " failed, " +
                               GroupedNumber(restartsTotal_ - summaryRestarts_) + " restarts; in all " +
                               GroupedNumber(written_) + " relayed, " + GroupedNumber(restartsTotal_) + " restarts"});
        // Counted from now and not from the missed deadline, so a late Tick gives one longer
        // interval and no burst of summaries.
        summaryAt_ = now;
        summaryWritten_ = written_;
        summaryFailed_ = failed_;
        summaryRestarts_ = restartsTotal_;
    }
    // An empty option only stops this periodic request; changes of state still set writeMetrics.
    if (!options_.metrics.empty() && now - metricsAt_ >= kMetricsEvery) {
        actions.writeMetrics = true;
        metricsAt_ = now;
    }
}

// Each condition mirrors one in Tick and must change with it. One missing here would make Tick act
// late; one left here after Tick is done with it, such as killAt_ after the SIGKILL, would give a
// deadline forever in the past.
Millis Supervision::NextDeadline() const
{
    Millis next = summaryAt_ + kSummaryEvery;
    if (!options_.metrics.empty()) {
        next = std::min(next, metricsAt_ + kMetricsEvery);
    }
    if (Judged()) {
        next = std::min(next, judge_.NextCheck());
    }
    if (pid_ > 0 && signalled_ && !killed_) {
        next = std::min(next, killAt_);
    }
    if (phase_ == Phase::kWaiting && pid_ < 0) {
        next = std::min(next, spawnAt_);
    }
    return next;
}

MetricsSnapshot Supervision::Metrics(Millis now) const
{
    MetricsSnapshot snapshot;
    snapshot.written = written_;
    snapshot.failed = failed_;
    snapshot.skipped = skipped_;
    // Relies on snapshot.restarts having room for kRestartReasons counts, in the same order.
    std::copy(std::begin(restarts_), std::end(restarts_), std::begin(snapshot.restarts));
    switch (phase_) {
    case Phase::kStarting:
        snapshot.state = "starting";
        break;
    case Phase::kRelaying:
        snapshot.state = "relaying";
        break;
    // Reported as soon as the old relay is told to stop, not only during the wait.
    case Phase::kRestarting:
    case Phase::kWaiting:
        snapshot.state = "backing_off";
        break;
    case Phase::kShuttingDown:
    case Phase::kDone:
        snapshot.state = "stopped";
        break;
    }
    // lastSuccess_ is -1 until a packet is written, and the time then runs from the supervisor's
    // start: started at 5000 ms and asked at 12500 ms, it gives 7.5. The cast comes before the
    // division to keep the fraction.
    snapshot.secondsSinceSuccess =
        static_cast<double>(now - (lastSuccess_ >= 0 ? lastSuccess_ : supervisorStart_)) / kSecond;
    snapshot.relayStartTime = pid_ > 0 ? startUnix_ : 0;
    snapshot.label = options_.metricsLabel;
    return snapshot;
}
