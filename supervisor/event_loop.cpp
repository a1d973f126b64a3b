#include "supervisor/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "supervisor/line_splitter.h"
#include "supervisor/metrics.h"
#include "supervisor/output.h"
#include "supervisor/text.h"

namespace {

// Time-based checks run at least this often.
constexpr Millis kLongestSleep = kSecond;
// After a read that emptied a pipe, the pipes rest this long while the
// relay relays: it writes a line per packet, and waking for each would cost
// more than all else here. The pipes hold far more than the lines of such a
// pause. At a start and while the feed is away, lines are read as they
// come: the times told of them are the times they were written.
constexpr Millis kReadPause = 500;
// An unterminated message is finished once the relay is this quiet.
constexpr Millis kQuietMoment = 100;
// One read per pipe and wake-up, so that signals and deadlines stay current
// however much the relay writes.
constexpr size_t kChunk = 65536;
// What is read from a pipe at most before a judgement or at the relay's end.
constexpr size_t kMostDrained = 16 * kChunk;
constexpr Millis kDropReportEvery = 60 * kSecond;
constexpr Millis kExitFlush = kSecond;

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

struct Stream {
    int fd = -1;
    bool isStdout = false;
    LineSplitter splitter;
    Millis lastData = 0;
};

class EventLoop {
public:
    EventLoop(Supervision& supervision, const std::string& relay, const std::string& metrics, int signals,
              const ChildSignals& childSignals)
        : supervision_(supervision), relay_(relay), metrics_(metrics), signals_(signals),
          childSignals_(childSignals)
    {
        out_.isStdout = true;
        OpenOutput(STDERR_FILENO, stderr_);
        merged_ = SameTarget(STDOUT_FILENO, STDERR_FILENO);
        if (!merged_) {
            OpenOutput(STDOUT_FILENO, stdout_);
        }
    }

    int Run();

private:
    void Perform(Actions& actions);
    void Spawn();
    size_t ReadChunk(Stream& stream, std::vector<RelayLine>& lines);
    void ReadAndHand(Stream& stream, size_t most);
    void Hand(std::vector<RelayLine>& lines);
    void FinishQuietLines(Millis now);
    void FinishChild();
    void HandleSignals();
    void FlushAll(Millis now);
    void ReportDrops(Output& output, const char* what, Millis now, bool atExit);
    void ReportDrops(Millis now, bool atExit = false);
    void FlushBeforeExit();

    Supervision& supervision_;
    const std::string relay_;
    const std::string metrics_;
    const int signals_;
    const ChildSignals& childSignals_;
    ChildProcess child_;
    Stream out_;
    Stream err_;
    Output stdout_;
    Output stderr_;
    bool merged_ = false;  // stdout and stderr are one stream: all goes to stderr_
    Millis readAgainAt_ = 0;
    int metricsError_ = 0;
};

void EventLoop::Perform(Actions& actions)
{
    for (const LogLine& line : actions.log) {
        stderr_.queue.Push(line.text, line.fromRelay);
    }
    for (const std::string& line : actions.packetLines) {
        (merged_ ? stderr_ : stdout_).queue.Push(line, true);
    }
    // Only a child not yet reaped: its pid and group are still its own.
    if (actions.signal != 0 && child_.pid > 0) {
        SignalChild(child_.pid, actions.signal);
    }
    if (actions.writeMetrics && !metrics_.empty()) {
        const int error = ReplaceFile(metrics_, FormatMetrics(supervision_.Metrics(Now())));
        if (error != metricsError_ && error != 0) {
            stderr_.queue.Push("cannot write the metrics to " + metrics_ + ": " + std::strerror(error), false);
        }
        metricsError_ = error;
    }
    if (actions.start && child_.pid < 0) {
        Spawn();
    }
}

void EventLoop::Spawn()
{
    const SpawnResult result = SpawnChild(relay_, childSignals_, child_);
    Actions actions;
    if (result.error != 0) {
        supervision_.NotStarted(Now(),
                                std::string(result.exec ? "cannot run the relay " : "cannot start the relay ") +
                                    relay_ + ": " + std::strerror(result.error),
                                actions);
    } else {
        out_.fd = child_.out;
        err_.fd = child_.err;
        supervision_.Started(Now(), UnixNow(), child_.pid, actions);
    }
    Perform(actions);
}

// Returns the bytes read; at the end of the pipe, closes it. An unterminated
// rest waits for the relay's end (FinishChild): the pipe ends a moment
// before the relay does, and a message whole only then is judged with it.
size_t EventLoop::ReadChunk(Stream& stream, std::vector<RelayLine>& lines)
{
    if (stream.fd < 0) {
        return 0;
    }
    static char buffer[kChunk];
    ssize_t got;
    while ((got = read(stream.fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    std::vector<std::string> texts;
    if (got == 0) {
        close(stream.fd);
        stream.fd = -1;
    } else if (got > 0) {
        stream.lastData = Now();
        stream.splitter.Feed(std::string_view(buffer, static_cast<size_t>(got)), texts);
    }
    for (std::string& text : texts) {
        lines.push_back({stream.isStdout, std::move(text)});
    }
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void EventLoop::Hand(std::vector<RelayLine>& lines)
{
    for (const RelayLine& line : lines) {
        Actions actions;
        supervision_.Line(Now(), line, actions);
        Perform(actions);
    }
    lines.clear();
}

void EventLoop::ReadAndHand(Stream& stream, size_t most)
{
    std::vector<RelayLine> lines;
    for (size_t read = 0; read < most;) {
        const size_t got = ReadChunk(stream, lines);
        Hand(lines);
        if (got < kChunk) {
            return;  // a short read emptied the pipe
        }
        read += got;
    }
}

void EventLoop::FinishQuietLines(Millis now)
{
    for (Stream* stream : {&err_, &out_}) {
        if (stream->fd < 0 || !stream->splitter.HasPartial() || now - stream->lastData < kQuietMoment) {
            continue;
        }
        // The pipe may have rested: what waits in it may finish the line.
        std::vector<RelayLine> lines;
        const Millis before = stream->lastData;
        ReadChunk(*stream, lines);
        std::string rest;
        if (stream->fd >= 0 && stream->lastData == before && stream->splitter.TakePartial(rest)) {
            lines.push_back({stream->isStdout, std::move(rest)});
        }
        Hand(lines);
    }
}

void EventLoop::FinishChild()
{
    const pid_t pid = child_.pid;
    // Unreaped, the relay still holds its group: whatever it started goes
    // now, and nothing else can have taken the group's id.
    SignalChild(pid, SIGKILL);
    std::vector<RelayLine> last;
    for (Stream* stream : {&err_, &out_}) {
        for (size_t read = 0; stream->fd >= 0 && read < kMostDrained;) {
            const size_t got = ReadChunk(*stream, last);
            if (got == 0) {
                break;
            }
            read += got;
        }
        std::string rest;
        if (stream->splitter.TakePartial(rest)) {
            last.push_back({stream->isStdout, std::move(rest)});
        }
        if (stream->fd >= 0) {
            close(stream->fd);
            stream->fd = -1;
        }
    }
    const int status = ReapChild(pid);
    child_ = ChildProcess();
    Actions actions;
    supervision_.Ended(Now(), status, last, actions);
    Perform(actions);
}

void EventLoop::HandleSignals()
{
    signalfd_siginfo info[16];
    const ssize_t got = read(signals_, info, sizeof info);
    for (ssize_t i = 0; got > 0 && i < got / static_cast<ssize_t>(sizeof info[0]); ++i) {
        // SIGCHLD only wakes the loop, which looks at the child every time.
        if (info[i].ssi_signo != SIGCHLD) {
            Actions actions;
            supervision_.Signal(Now(), static_cast<int>(info[i].ssi_signo), actions);
            Perform(actions);
        }
    }
}

void EventLoop::FlushAll(Millis now)
{
    Flush(stdout_, now);
    Flush(stderr_, now);
}

// When the output has caught up, or once a minute while it has not, if the
// notice fits; else its count waits for the next. At exit, always.
void EventLoop::ReportDrops(Output& output, const char* what, Millis now, bool atExit)
{
    if (output.queue.Dropped() == 0 ||
        !(atExit || output.queue.Empty() || now - output.dropsReportedAt >= kDropReportEvery)) {
        return;
    }
    output.dropsReportedAt = now;
    const std::string notice = "dropped " + GroupedNumber(output.queue.Dropped()) + " " + what;
    if (atExit) {
        output.queue.TakeDropped();
        stderr_.queue.PushPastLimit(notice);
    } else if (stderr_.queue.Fits(notice)) {
        output.queue.TakeDropped();
        stderr_.queue.Push(notice, false);
    }
}

void EventLoop::ReportDrops(Millis now, bool atExit)
{
    ReportDrops(stdout_, "packet lines: standard output was not read fast enough", now, atExit);
    ReportDrops(stderr_, "lines of the log: it was not read fast enough", now, atExit);
}

void EventLoop::FlushBeforeExit()
{
    const Millis deadline = Now() + kExitFlush;
    ReportDrops(Now(), true);
    for (Millis now = Now(); (!stdout_.queue.Empty() || !stderr_.queue.Empty()) && now < deadline; now = Now()) {
        pollfd fds[] = {{WriteTarget(stdout_, now), POLLOUT, 0}, {WriteTarget(stderr_, now), POLLOUT, 0}};
        const Millis wake = std::min({deadline, WriteAgainAt(stdout_, now), WriteAgainAt(stderr_, now)});
        poll(fds, 2, static_cast<int>(wake - now));
        FlushAll(Now());
    }
}

int EventLoop::Run()
{
    stdout_.dropsReportedAt = stderr_.dropsReportedAt = Now();
    {
        Actions actions;
        supervision_.Begin(Now(), actions);
        Perform(actions);
    }
    while (!supervision_.Done()) {
        Millis now = Now();
        const bool reading = now >= readAgainAt_ || !supervision_.ReadsMayRest();
        Millis wake = std::min({supervision_.NextDeadline(), now + kLongestSleep, WriteAgainAt(stdout_, now),
                                WriteAgainAt(stderr_, now)});
        if (!reading) {
            wake = std::min(wake, readAgainAt_);
        }
        for (const Stream* stream : {&out_, &err_}) {
            if (stream->fd >= 0 && stream->splitter.HasPartial()) {
                wake = std::min(wake, stream->lastData + kQuietMoment);
            }
        }
        pollfd fds[] = {{signals_, POLLIN, 0},
                        {reading ? err_.fd : -1, POLLIN, 0},
                        {reading ? out_.fd : -1, POLLIN, 0},
                        {WriteTarget(stdout_, now), POLLOUT, 0},
                        {WriteTarget(stderr_, now), POLLOUT, 0}};
        poll(fds, 5, static_cast<int>(std::clamp<Millis>(wake - now, 0, kLongestSleep)));
        FlushAll(Now());
        if (fds[0].revents != 0) {
            HandleSignals();
        }
        // Looked at every time: a SIGCHLD may have been lost to a disposition
        // the supervisor was started with, or merged with another.
        if (child_.pid > 0 && ChildHasEnded(child_.pid)) {
            FinishChild();
        }
        // As the first process of a container, what the relay left behind
        // comes to the supervisor, and must not pile up as zombies.
        ReapOthers(child_.pid);
        // The notices on stderr come before the packets they let through.
        bool full = false;
        for (int i : {1, 2}) {
            Stream& stream = i == 1 ? err_ : out_;
            if (fds[i].revents != 0 && stream.fd == fds[i].fd) {
                std::vector<RelayLine> lines;
                // A pipe near full, even of lines that do not fill it to the byte.
                full = ReadChunk(stream, lines) > kChunk / 2 || full;
                Hand(lines);
                readAgainAt_ = Now() + kReadPause;
            }
        }
        if (full) {
            readAgainAt_ = 0;  // more waits: no pause
        }
        FinishQuietLines(Now());
        // Lines still in the pipes are judged before the time is: the time
        // judged is the one the drain was decided on.
        now = Now();
        if (now >= supervision_.NextDeadline()) {
            ReadAndHand(err_, kMostDrained);
            ReadAndHand(out_, kMostDrained);
        }
        Actions actions;
        supervision_.Tick(now, actions);
        Perform(actions);
        ReportDrops(Now());
    }
    FlushBeforeExit();
    return 0;
}

}  // namespace

int RunEventLoop(Supervision& supervision, const std::string& relay, const std::string& metrics, int signals,
                 const ChildSignals& childSignals)
{
    EventLoop loop(supervision, relay, metrics, signals, childSignals);
    return loop.Run();
}
