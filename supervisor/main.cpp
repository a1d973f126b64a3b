#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "supervisor/backoff.h"
#include "supervisor/child_process.h"
#include "supervisor/fault_log.h"
#include "supervisor/health.h"
#include "supervisor/line_splitter.h"
#include "supervisor/metrics.h"
#include "supervisor/options.h"
#include "supervisor/relay_messages.h"
#include "supervisor/text.h"

namespace {

// Time-based checks run at least this often.
constexpr Millis kLongestSleep = kSecond;
// Once lines have been read, the pipes rest this long: the relay writes a
// line per packet, and waking for each would cost more than all else here.
// The pipes hold far more than the lines of such a pause.
constexpr Millis kReadPause = 500;
// An unterminated message is finished once the relay is this quiet.
constexpr Millis kQuietMoment = 100;
constexpr Millis kGrace = 2 * kSecond;
constexpr Millis kHealthyForReset = 60 * kSecond;
constexpr Millis kSummaryEvery = 60 * kSecond;
constexpr Millis kMetricsEvery = 5 * kSecond;
// Lines of an attempt held back while a fault goes on; the rest are dropped.
constexpr size_t kMostHeld = 64;

Millis Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Millis>(now.tv_sec) * kSecond + now.tv_nsec / 1000000;
}

double UnixNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One whole line in one write, so that lines of the two streams never mix.
void WriteLine(int fd, std::string line)
{
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // nowhere left to log
        }
        done += static_cast<size_t>(written);
    }
}

void Log(const std::string& line)
{
    WriteLine(STDERR_FILENO, line);
}

std::string DefaultRelay()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return "feedrelay";
    }
    std::string self(path, static_cast<size_t>(length));
    const size_t slash = self.rfind('/');
    return self.substr(0, slash + 1) + "feedrelay";
}

enum class State { kStarting, kRelaying, kStopping, kBackingOff };

struct Stream {
    int fd = -1;
    bool isStdout = false;
    LineSplitter splitter;
    Millis lastData = 0;
};

class Supervisor {
public:
    Supervisor(const Options& options, std::string relay, int signals, const sigset_t& childMask,
               const struct sigaction& childSigpipe)
        : options_(options), relay_(std::move(relay)), signals_(signals), childMask_(childMask),
          childSigpipe_(childSigpipe), judge_(options.openTimeout, options.stall), backoff_(options.backoffMax)
    {
        out_.isStdout = true;
    }

    int Run();

private:
    void Spawn(Millis now);
    void ReadStream(Stream& stream, Millis now);
    void CloseStream(Stream& stream, Millis now);
    void HandleLine(const std::string& line, bool fromStdout, Millis now);
    void PassOn(const std::string& line);
    void Print(const std::vector<std::string>& lines);
    void BeginRestart(RestartReason reason, Millis now);
    void ChildEnded(int status, Millis now);
    void HandleSignals(Millis now);
    void Tick(Millis now);
    void WriteMetrics(Millis now);
    Millis NextDeadline() const;
    void Shutdown(int signal);

    const Options& options_;
    std::string relay_;
    int signals_;
    sigset_t childMask_;
    struct sigaction childSigpipe_;
    HealthJudge judge_;
    Backoff backoff_;
    FaultLog faults_;

    State state_ = State::kBackingOff;
    ChildProcess child_;
    Stream out_;
    Stream err_;
    Millis startedAt_ = 0;
    double childStartUnix_ = 0;
    bool sourceOpened_ = false;
    bool firstWritten_ = false;
    bool everWritten_ = false;
    RestartReason reason_ = RestartReason::kExited;
    std::string seen_;
    std::string faultSubject_;
    std::string faultState_;
    Millis stopDeadline_ = 0;
    bool killed_ = false;
    Millis spawnAt_ = 0;
    std::vector<std::string> held_;
    bool stopRequested_ = false;
    int stopSignal_ = 0;
    std::uint64_t spawned_ = 0;

    Millis supervisorStart_ = 0;
    Millis lastSuccess_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t failed_ = 0;
    std::uint64_t restarts_[kRestartReasons] = {};
    std::uint64_t restartsTotal_ = 0;
    Millis summaryAt_ = 0;
    std::uint64_t summaryWritten_ = 0;
    std::uint64_t summaryFailed_ = 0;
    std::uint64_t summaryRestarts_ = 0;
    Millis metricsAt_ = 0;
    int metricsError_ = 0;
};

void Supervisor::Print(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        Log(line);
    }
}

void Supervisor::Spawn(Millis now)
{
    sourceOpened_ = false;
    firstWritten_ = false;
    held_.clear();
    const int error = SpawnChild(relay_, childMask_, childSigpipe_, child_);
    if (error != 0) {
        const Millis wait = backoff_.Next();
        Log("cannot start the relay " + relay_ + ": " + std::strerror(error) + "; trying again in " + Seconds(wait));
        spawnAt_ = now + wait;
        return;
    }
    if (spawned_++ == 0) {
        Log("started the relay " + relay_ + " (pid " + std::to_string(child_.pid) + ")");
    }
    out_.fd = child_.out;
    err_.fd = child_.err;
    startedAt_ = now;
    childStartUnix_ = UnixNow();
    judge_.Start(now);
    state_ = State::kStarting;
    WriteMetrics(now);
}

void Supervisor::PassOn(const std::string& line)
{
    // While a fault goes on, an attempt's lines wait for its outcome: a
    // repeat of the same fault drops them with its own line.
    if (faults_.InFault() && !faults_.InFull(faultSubject_, faultState_)) {
        if (held_.size() < kMostHeld) {
            held_.push_back(line);
        }
        return;
    }
    Log(line);
}

void Supervisor::HandleLine(const std::string& line, bool fromStdout, Millis now)
{
    const Message message = ClassifyLine(line);
    if (IsPacketLine(message)) {
        if (options_.packetLines && fromStdout) {
            WriteLine(STDOUT_FILENO, line);
        }
    } else {
        PassOn(line);
    }
    if (state_ != State::kStarting && state_ != State::kRelaying) {
        return;  // a relay on its way out is not judged
    }
    switch (message.kind) {
    case MessageKind::kPacketWritten:
        ++written_;
        lastSuccess_ = now;
        if (!firstWritten_) {
            firstWritten_ = true;
            Print(held_);
            held_.clear();
            std::vector<std::string> lines;
            faults_.Recovered(now, lines);
            Print(lines);
            if (!everWritten_) {
                Log("relaying: first packet written " + Duration(now - startedAt_) + " after the start (pid " +
                    std::to_string(child_.pid) + ")");
                everWritten_ = true;
            }
        }
        break;
    case MessageKind::kPacketFailed:
        ++failed_;
        break;
    case MessageKind::kSourceOpened:
        sourceOpened_ = true;
        break;
    case MessageKind::kSinkOpened:
        state_ = State::kRelaying;
        WriteMetrics(now);
        break;
    case MessageKind::kStartFailed: {
        const FaultName name = StartFailureName(message.failure);
        faultSubject_ = name.subject;
        faultState_ = name.state;
        // The line itself ends with the relay's own message.
        seen_ = std::string(name.subject) + " " + name.state + " (" +
                line.substr(line.size() > 60 ? line.size() - 60 : 0) + ")";
        break;
    }
    case MessageKind::kOther:
        break;
    }
    if (const auto reason = judge_.OnMessage(message, now)) {
        BeginRestart(*reason, now);
    }
}

void Supervisor::BeginRestart(RestartReason reason, Millis now)
{
    reason_ = reason;
    switch (reason) {
    case RestartReason::kStartFailed:
        break;  // seen_ and the fault's name come with the message
    case RestartReason::kOpenTimeout:
        faultSubject_ = sourceOpened_ ? "RTMP server" : "camera";
        faultState_ = "does not answer";
        seen_ = faultSubject_ + " " + faultState_ + ": start not complete after " + Seconds(options_.openTimeout);
        break;
    case RestartReason::kNoPackets:
        faultSubject_ = "feed";
        faultState_ = "stalled";
        seen_ = "no packet for " + Seconds(options_.stall) + " after " +
                (judge_.WrittenSinceStart() > 0 ? GroupedNumber(judge_.WrittenSinceStart()) + " relayed"
                                                : std::string("the start"));
        break;
    case RestartReason::kWriteFailures:
        faultSubject_ = "RTMP server";
        faultState_ = "rejects the packets";
        seen_ = "only failed writes (ret = " + std::to_string(judge_.LastFailedStatus()) + ") for " +
                Seconds(options_.stall) + " after " + GroupedNumber(judge_.WrittenSinceStart()) + " relayed";
        break;
    case RestartReason::kExited:
        break;
    }
    kill(child_.pid, SIGTERM);
    state_ = State::kStopping;
    stopDeadline_ = now + kGrace;
    killed_ = false;
}

void Supervisor::ChildEnded(int status, Millis now)
{
    const pid_t pid = child_.pid;
    // Whatever it wrote before it ended is still read and judged.
    for (Stream* stream : {&err_, &out_}) {
        if (stream->fd >= 0) {
            ReadStream(*stream, now);
            CloseStream(*stream, now);
        }
    }
    child_ = ChildProcess();
    childStartUnix_ = 0;
    std::string line;
    if (state_ == State::kStopping) {
        line = seen_ + "; stopped the relay (pid " + std::to_string(pid) + "): " + DescribeWaitStatus(status);
    } else {
        reason_ = RestartReason::kExited;
        faultSubject_ = "relay";
        faultState_ = "ends by itself";
        line = "the relay (pid " + std::to_string(pid) + ") ended by itself: " + DescribeWaitStatus(status);
    }
    ++restarts_[static_cast<int>(reason_)];
    ++restartsTotal_;
    if (stopRequested_) {
        return;
    }
    const Millis wait = backoff_.Next();
    line += "; restarting it in " + Seconds(wait);
    if (faults_.InFull(faultSubject_, faultState_)) {
        Print(held_);
    }
    held_.clear();
    std::vector<std::string> lines;
    faults_.Fault(faultSubject_, faultState_, line, now, lines);
    Print(lines);
    state_ = State::kBackingOff;
    spawnAt_ = now + wait;
    WriteMetrics(now);
}

void Supervisor::ReadStream(Stream& stream, Millis now)
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(stream.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            CloseStream(stream, now);
            return;
        }
        if (got < 0) {
            return;  // EAGAIN: all read
        }
        stream.lastData = now;
        std::vector<std::string> lines;
        stream.splitter.Feed(std::string_view(buffer, static_cast<size_t>(got)), lines);
        for (const std::string& line : lines) {
            HandleLine(line, stream.isStdout, now);
        }
        // A short read emptied the pipe: poll says when more comes.
        if (static_cast<size_t>(got) < sizeof buffer || stream.fd < 0) {
            return;
        }
    }
}

void Supervisor::CloseStream(Stream& stream, Millis now)
{
    std::string rest;
    if (stream.splitter.TakePartial(rest)) {
        HandleLine(rest, stream.isStdout, now);
    }
    if (stream.fd >= 0) {
        close(stream.fd);
        stream.fd = -1;
    }
}

void Supervisor::Tick(Millis now)
{
    for (Stream* stream : {&err_, &out_}) {
        if (stream->fd < 0 || !stream->splitter.HasPartial() || now - stream->lastData < kQuietMoment) {
            continue;
        }
        // The pipe may have rested: what waits in it may finish the line.
        ReadStream(*stream, now);
        std::string rest;
        if (stream->fd >= 0 && stream->lastData != now && stream->splitter.TakePartial(rest)) {
            HandleLine(rest, stream->isStdout, now);
        }
    }
    if (state_ == State::kStarting || state_ == State::kRelaying) {
        if (const auto reason = judge_.OnTick(now)) {
            BeginRestart(*reason, now);
        }
    }
    if (state_ == State::kRelaying && judge_.WrittenSinceStart() > 0 && now - judge_.OpenedAt() >= kHealthyForReset) {
        backoff_.Reset();
    }
    if (state_ == State::kStopping && !killed_ && now >= stopDeadline_) {
        Log("the relay (pid " + std::to_string(child_.pid) + ") did not end within " + Seconds(kGrace) +
            " of SIGTERM; sending SIGKILL");
        kill(child_.pid, SIGKILL);
        killed_ = true;
    }
    if (state_ == State::kBackingOff && child_.pid < 0 && now >= spawnAt_) {
        Spawn(now);
    }
    std::vector<std::string> lines;
    faults_.Tick(now, lines);
    Print(lines);
    if (now - summaryAt_ >= kSummaryEvery) {
        Log("last minute: " + GroupedNumber(written_ - summaryWritten_) + " packets relayed, " +
            GroupedNumber(failed_ - summaryFailed_) + " failed, " + GroupedNumber(restartsTotal_ - summaryRestarts_) +
            " restarts; in all " + GroupedNumber(written_) + " relayed, " + GroupedNumber(restartsTotal_) + " restarts");
        summaryAt_ = now;
        summaryWritten_ = written_;
        summaryFailed_ = failed_;
        summaryRestarts_ = restartsTotal_;
    }
    if (!options_.metrics.empty() && now - metricsAt_ >= kMetricsEvery) {
        WriteMetrics(now);
    }
}

Millis Supervisor::NextDeadline() const
{
    Millis next = INT64_MAX;
    for (const Stream* stream : {&out_, &err_}) {
        if (stream->fd >= 0 && stream->splitter.HasPartial()) {
            next = std::min(next, stream->lastData + kQuietMoment);
        }
    }
    switch (state_) {
    case State::kStarting:
    case State::kRelaying:
        next = std::min(next, judge_.NextCheck());
        break;
    case State::kStopping:
        if (!killed_) {
            next = std::min(next, stopDeadline_);
        }
        break;
    case State::kBackingOff:
        next = std::min(next, spawnAt_);
        break;
    }
    if (!options_.metrics.empty()) {
        next = std::min(next, metricsAt_ + kMetricsEvery);
    }
    return std::min(next, summaryAt_ + kSummaryEvery);
}

// Written on every change of state, and refreshed every few seconds.
void Supervisor::WriteMetrics(Millis now)
{
    if (options_.metrics.empty()) {
        return;
    }
    metricsAt_ = now;
    MetricsSnapshot snapshot;
    snapshot.written = written_;
    snapshot.failed = failed_;
    for (int i = 0; i < kRestartReasons; ++i) {
        snapshot.restarts[i] = restarts_[i];
    }
    snapshot.state = state_ == State::kStarting ? "starting" : state_ == State::kRelaying ? "relaying" : "backing_off";
    snapshot.secondsSinceSuccess =
        static_cast<double>(now - (lastSuccess_ >= 0 ? lastSuccess_ : supervisorStart_)) / kSecond;
    snapshot.relayStartTime = childStartUnix_;
    const int error = ReplaceFile(options_.metrics, FormatMetrics(snapshot));
    if (error != metricsError_ && error != 0) {
        Log("cannot write the metrics to " + options_.metrics + ": " + std::strerror(error));
    }
    metricsError_ = error;
}

void Supervisor::HandleSignals(Millis now)
{
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
            stopRequested_ = true;
            stopSignal_ = static_cast<int>(info.ssi_signo);
        }
    }
    int status = 0;
    if (child_.pid > 0 && ReapChild(child_.pid, status)) {
        ChildEnded(status, now);
    }
}

void Supervisor::Shutdown(int signal)
{
    if (child_.pid < 0) {
        Log(std::string("SIG") + sigabbrev_np(signal) + " received; no relay running; exiting");
        return;
    }
    const pid_t pid = child_.pid;
    Log(std::string("SIG") + sigabbrev_np(signal) + " received; stopping the relay (pid " + std::to_string(pid) + ")");
    kill(pid, SIGTERM);
    const Millis deadline = Now() + kGrace;
    int status = 0;
    while (!ReapChild(pid, status)) {
        if (Now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pollfd fds[] = {{signals_, POLLIN, 0}, {out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
        poll(fds, 3, static_cast<int>(kReadPause));
        signalfd_siginfo info{};
        while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        const Millis now = Now();
        for (Stream* stream : {&out_, &err_}) {
            if (stream->fd >= 0) {
                ReadStream(*stream, now);
            }
        }
    }
    for (Stream* stream : {&out_, &err_}) {
        if (stream->fd >= 0) {
            close(stream->fd);
            stream->fd = -1;
        }
    }
    Log("the relay (pid " + std::to_string(pid) + ") stopped: " + DescribeWaitStatus(status) + "; exiting");
}

int Supervisor::Run()
{
    supervisorStart_ = Now();
    summaryAt_ = supervisorStart_;
    Spawn(supervisorStart_);
    Millis readAgainAt = 0;
    while (!stopRequested_) {
        Millis now = Now();
        const bool reading = now >= readAgainAt;
        pollfd fds[] = {{signals_, POLLIN, 0}, {reading ? out_.fd : -1, POLLIN, 0}, {reading ? err_.fd : -1, POLLIN, 0}};
        Millis wake = std::min(NextDeadline(), now + kLongestSleep);
        if (!reading) {
            wake = std::min(wake, readAgainAt);
        }
        const int timeout = static_cast<int>(std::max<Millis>(0, wake - now));
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            Log(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        now = Now();
        // The notices on stderr come before the packets they let through.
        if (fds[2].revents != 0 && err_.fd >= 0) {
            ReadStream(err_, now);
        }
        if (fds[1].revents != 0 && out_.fd >= 0) {
            ReadStream(out_, now);
        }
        if (fds[1].revents != 0 || fds[2].revents != 0) {
            readAgainAt = now + kReadPause;
        }
        if (fds[0].revents != 0) {
            HandleSignals(now);
        }
        if (!stopRequested_) {
            Tick(now);
        }
    }
    Shutdown(stopSignal_ != 0 ? stopSignal_ : SIGTERM);
    state_ = State::kBackingOff;
    childStartUnix_ = 0;
    WriteMetrics(Now());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    switch (ParseOptions(argc, argv, options, error)) {
    case ParseResult::kHelp:
        std::fputs(Usage(), stdout);
        return 0;
    case ParseResult::kBad:
        std::fprintf(stderr, "feedrelay-supervise: %s\n%s", error.c_str(), Usage());
        return 2;
    case ParseResult::kRun:
        break;
    }
    const std::string relay = options.relay.empty() ? DefaultRelay() : options.relay;
    if (access(relay.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "feedrelay-supervise: cannot run the relay %s: %s\n", relay.c_str(), std::strerror(errno));
        return 1;
    }

    sigset_t childMask;
    sigprocmask(SIG_SETMASK, nullptr, &childMask);
    struct sigaction childSigpipe {};
    sigaction(SIGPIPE, nullptr, &childSigpipe);
    // A closed log must not kill the supervisor; the relay keeps what it was given.
    signal(SIGPIPE, SIG_IGN);

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        std::perror("feedrelay-supervise: sigprocmask");
        return 1;
    }
    const int signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("feedrelay-supervise: signalfd");
        return 1;
    }
    Supervisor supervisor(options, relay, signals, childMask, childSigpipe);
    return supervisor.Run();
}
