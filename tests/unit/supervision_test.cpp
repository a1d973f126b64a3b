/*
 * Checks what Supervision decides about a relay process without running one or waiting: process
 * ids, exit statuses, output lines and times are made up and passed in. A typical test makes a
 * Supervision, reports a start, feeds it lines and ticks, then reports the end and ticks on until
 * a new start is asked for. The calls fill an Actions with what the caller should do, such as send
 * a signal, start, exit, log or write metrics. The tests compare that with expected values, along
 * with the restart counters and states from Metrics.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "supervisor/supervision.h"

namespace {

using Lines = std::vector<std::string>;

constexpr Millis kStart = 100 * kSecond;

// Builds a wait status as Linux encodes it, with the exit code in the second byte: Exited(1) is
// 256, which WEXITSTATUS reads back as 1.
int Exited(int code)
{
    return code << 8;
}

// A death by signal keeps the signal number in the low seven bits, so the number alone is a full
// status, without the core dump flag.
int Killed(int signal)
{
    return signal;
}

// The decisions on a fake clock: each event is given its time.
class Decisions : public ::testing::Test {
protected:
    Decisions() { options.metrics = "/run/feedrelay/metrics.prom"; }

    // The reference points into made, and a further emplace_back may move the elements. Tests
    // therefore reserve room for as many objects as they make before the first call. Begin has to
    // ask for a start straight away.
    Supervision& Make()
    {
        made.emplace_back(options, "/usr/bin/feedrelay", kStart);
        Supervision& s = made.back();
        Actions a;
        s.Begin(kStart, a);
        EXPECT_TRUE(a.start);
        return s;
    }

    static Lines Log(const Actions& a)
    {
        Lines lines;
        for (const LogLine& line : a.log) {
            lines.push_back(line.text);
        }
        return lines;
    }

    Actions Start(Supervision& s, Millis now, pid_t pid)
    {
        Actions a;
        s.Started(now, 1.8e9, pid, a);
        return a;
    }

    // The flag in the line tells the streams apart: false is stderr, where notices and errors
    // come, and true is stdout, where the packet results come.
    Actions Err(Supervision& s, Millis now, const std::string& text)
    {
        Actions a;
        s.Line(now, {false, text}, a);
        return a;
    }

    Actions Out(Supervision& s, Millis now, const std::string& text)
    {
        Actions a;
        s.Line(now, {true, text}, a);
        return a;
    }

    Actions Tick(Supervision& s, Millis now)
    {
        Actions a;
        s.Tick(now, a);
        return a;
    }

    // last holds the lines read from the relay only after it ended, which reach Supervision
    // together with the status instead of through Line.
    Actions End(Supervision& s, Millis now, int status, std::vector<RelayLine> last = {})
    {
        Actions a;
        s.Ended(now, status, last, a);
        return a;
    }

    // A relay started at now that opens both ends and writes packets
    // every 40 ms until until.
    void Relaying(Supervision& s, Millis now, pid_t pid, Millis until)
    {
        Start(s, now, pid);
        Err(s, now + 300, "Open input file  rtsp://127.0.0.1:554/live success");
        Err(s, now + 600, " Open output file success rtmp://127.0.0.1:1935/live/stream10");
        // The first packet comes 640 ms after the start, so until = now + 2000 gives (2000 - 640)
        // / 40 + 1 = 35 packets, the last exactly at until. Log texts and stall times in the tests
        // rely on this.
        for (Millis t = now + 640; t <= until; t += 40) {
            // A failed ASSERT leaves only this helper; the calling test runs on.
            ASSERT_EQ(Out(s, t, "WritePacket Success!").signal, 0) << t;
        }
    }

    // Ticks every 100 ms from from to to; the first actions asking for
    // something (a signal or a start), with the time they came.
    std::pair<Millis, Actions> TickUntilAsked(Supervision& s, Millis from, Millis to)
    {
        // Both ends are ticked, and a deadline is seen only at the next 100 ms step counted from
        // from. Log lines of ticks that ask for nothing are dropped, and a time of -1 means that
        // nothing was asked.
        for (Millis t = from; t <= to; t += 100) {
            Actions a = Tick(s, t);
            if (a.signal != 0 || a.start || a.exit) {
                return {t, a};
            }
        }
        return {-1, Actions()};
    }

    // What a minute of ticks, a second apart from from, logs.
    Lines LogOverAMinute(Supervision& s, Millis from)
    {
        Lines lines;
        // Ticks 61 times, both ends included, so a line due once a minute falls inside. Signals
        // and starts asked for meanwhile are ignored.
        for (Millis at = from; at <= from + 60 * kSecond; at += kSecond) {
            for (const std::string& line : Log(Tick(s, at))) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    static double Metric(const Supervision& s, Millis now, const char* reason)
    {
        const MetricsSnapshot m = s.Metrics(now);
        for (int i = 0; i < kRestartReasons; ++i) {
            if (std::string(ReasonLabel(static_cast<RestartReason>(i))) == reason) {
                return static_cast<double>(m.restarts[i]);
            }
        }
        // An unknown label gives -1, so a misspelt one fails a comparison with 0 instead of
        // passing it.
        return -1;
    }

    Options options;
    std::vector<Supervision> made;
};

bool Contains(const Lines& lines, const std::string& part)
{
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The same message read from a running relay brings SIGTERM and counts as start_failed, as the
// next test shows. Here it arrives with the end, so it is only logged and the restart counts as
// exited.
TEST_F(Decisions, LinesReadAfterTheEndAreNeverJudgedAndTheReapedRelayNeverSignalled)
{
    made.reserve(1);
    Supervision& s = Make();
    Start(s, kStart, 41);
    // It said why it failed and ended before the lines were read.
    const Actions ended = End(s, kStart + 200, Exited(1), {{false, "Input file open input failed"}});
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(Log(ended), (Lines{"Input file open input failed",
                                 "the relay (pid 41) ended by itself: exit status 1; restarting it in 1 s"}));
    EXPECT_EQ(Metric(s, kStart + 200, "exited"), 1);
    EXPECT_EQ(Metric(s, kStart + 200, "start_failed"), 0);
    // Later lines and deadlines ask nothing of it either, until the new start.
    EXPECT_EQ(Err(s, kStart + 300, "open avio failed").signal, 0);
    const auto [at, asked] = TickUntilAsked(s, kStart + 300, kStart + 30 * kSecond);
    // The 1 s wait runs from the end at kStart + 200, not from the start.
    EXPECT_EQ(at, kStart + 1200);
    EXPECT_TRUE(asked.start);
    EXPECT_EQ(asked.signal, 0);
}

TEST_F(Decisions, AStopThatTakesTooLongEndsInOneSigkillAndNothingAfterTheReap)
{
    made.reserve(1);
    Supervision& s = Make();
    Start(s, kStart, 42);
    EXPECT_EQ(Err(s, kStart + 100, "Input file open input failed").signal, SIGTERM);
    const auto [at, asked] = TickUntilAsked(s, kStart + 200, kStart + 10 * kSecond);
    EXPECT_EQ(at, kStart + 2100);
    EXPECT_EQ(asked.signal, SIGKILL);
    EXPECT_EQ(Log(asked), Lines{"the relay (pid 42) did not end within 2 s of SIGTERM; sending SIGKILL"});
    EXPECT_EQ(TickUntilAsked(s, kStart + 2200, kStart + 2900).first, -1) << "SIGKILL once";
    const Actions ended = End(s, kStart + 3000, Killed(SIGKILL));
    // The cause found at kStart + 100 is held until the relay is reaped, then logged with how it
    // ended. Needing SIGKILL does not change the reason counted.
    EXPECT_EQ(Log(ended), Lines{"camera unreachable (Input file open input failed); stopped the relay (pid 42): "
                                "killed by SIGKILL; restarting it in 1 s"});
    EXPECT_EQ(Metric(s, kStart + 3000, "start_failed"), 1);
}

TEST_F(Decisions, EachEndingSignalStopsTheRelayInOrder)
{
    made.reserve(8);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        Supervision& s = Make();
        Relaying(s, kStart, 43, kStart + 2000);
        Actions a;
        s.Signal(kStart + 2010, signal, a);
        // Whichever signal came in, the relay is sent SIGTERM, and exit waits until its end is
        // reported.
        EXPECT_EQ(a.signal, SIGTERM);
        EXPECT_FALSE(a.exit);
        EXPECT_EQ(Log(a), Lines{"SIG" + std::string(sigabbrev_np(signal)) + " received; stopping the relay (pid 43)"});
        EXPECT_STREQ(s.Metrics(kStart + 2010).state, "stopped");
        // A second signal changes nothing; the relay's lines still pass.
        Actions again;
        s.Signal(kStart + 2020, SIGTERM, again);
        EXPECT_EQ(again.signal, 0);
        EXPECT_TRUE(again.log.empty());
        EXPECT_EQ(Out(s, kStart + 2030, "WritePacket Success!").signal, 0);
        const Actions ended = End(s, kStart + 2050, Killed(SIGTERM));
        EXPECT_EQ(Log(ended), Lines{"the relay (pid 43) stopped: killed by SIGTERM; exiting"});
        EXPECT_TRUE(ended.exit);
        EXPECT_TRUE(ended.writeMetrics);
        EXPECT_TRUE(s.Done());
        const MetricsSnapshot m = s.Metrics(kStart + 2050);
        EXPECT_STREQ(m.state, "stopped");
        EXPECT_EQ(m.relayStartTime, 0);
    }
    // With no relay running, at once.
    Supervision& s = Make();
    Actions notStarted;
    // With the start failed there is no process to reap, so the signal brings exit in the same
    // answer rather than a signal to pass on.
    s.NotStarted(kStart, "cannot run the relay /usr/bin/feedrelay: No such file or directory", notStarted);
    Actions a;
    s.Signal(kStart + 100, SIGTERM, a);
    EXPECT_EQ(Log(a), Lines{"SIGTERM received; no relay running; exiting"});
    EXPECT_TRUE(a.exit);
    EXPECT_EQ(a.signal, 0);
}

TEST_F(Decisions, ARelayThatCannotBeRunIsItsOwnReasonWithTheWaits)
{
    made.reserve(1);
    Supervision& s = Make();
    Millis t = kStart;
    Lines log;
    // The wait doubles from 1 s and is capped at 5 s, which is why the fourth is not 8 s.
    for (const Millis wait : {1000, 2000, 4000, 5000}) {
        Actions a;
        s.NotStarted(t, "cannot run the relay /usr/bin/feedrelay: Exec format error", a);
        for (const std::string& line : Log(a)) {
            log.push_back(line);
        }
        const auto [at, asked] = TickUntilAsked(s, t, t + 10 * kSecond);
        EXPECT_EQ(at - t, wait);
        EXPECT_TRUE(asked.start);
        t = at;
    }
    // Three identical faults are logged in full; the fourth is replaced by the notice, yet the
    // counter below still includes it.
    EXPECT_EQ(log, (Lines{"cannot run the relay /usr/bin/feedrelay: Exec format error; trying again in 1 s",
                          "cannot run the relay /usr/bin/feedrelay: Exec format error; trying again in 2 s",
                          "cannot run the relay /usr/bin/feedrelay: Exec format error; trying again in 4 s",
                          "the same fault again is logged once a minute with its count"}));
    EXPECT_EQ(Metric(s, t, "exec_failed"), 4);
}

TEST_F(Decisions, AMessageIsFoundWhereverItStandsInItsLine)
{
    made.reserve(1);
    Supervision& s = Make();
    Start(s, kStart, 44);
    Err(s, kStart + 300, "Open input file  rtsp://127.0.0.1:554/live success");
    // The relay prints this message without a line break, so library output can follow it on the
    // same line. The message is still recognised, and the log quotes it without the rest.
    const Actions a = Err(s, kStart + 900, "open avio failed[rtmp @ 0x5] Server error: Already publishing");
    EXPECT_EQ(a.signal, SIGTERM);
    EXPECT_EQ(Log(End(s, kStart + 950, Killed(SIGTERM))),
              (Lines{"RTMP server not accepting the stream (open avio failed); stopped the relay (pid 44): killed by "
                     "SIGTERM; restarting it in 1 s"}));
    EXPECT_EQ(Metric(s, kStart + 950, "start_failed"), 1);
}

TEST_F(Decisions, SkippedPacketsAreCountedApartAndAloneTheyAreAStall)
{
    made.reserve(1);
    Supervision& s = Make();
    Relaying(s, kStart, 45, kStart + 2000);
    // Code -95 marks a skipped packet, which brings no signal but does not put off the stall: that
    // still falls due at 7000, 5 s after the last packet written. From 2020 to 6980 in steps of 40
    // there are 125 skips.
    for (Millis t = kStart + 2020; t < kStart + 7000; t += 40) {
        ASSERT_EQ(Out(s, t, "WritePacket failed! ret = -95").signal, 0) << t;
        ASSERT_EQ(Tick(s, t + 1).signal, 0) << t;
    }
    const auto [at, asked] = TickUntilAsked(s, kStart + 7000, kStart + 8000);
    EXPECT_EQ(at, kStart + 7000);
    EXPECT_EQ(asked.signal, SIGTERM);
    const MetricsSnapshot m = s.Metrics(at);
    EXPECT_EQ(m.failed, 0u);
    EXPECT_EQ(m.skipped, 125u);
    EXPECT_EQ(Log(End(s, at + 50, Killed(SIGTERM))),
              Lines{"no packet for 5 s after 35 relayed; stopped the relay (pid 45): killed by SIGTERM; restarting "
                    "it in 1 s"});
    EXPECT_EQ(Metric(s, at + 50, "no_packets"), 1);
}

TEST_F(Decisions, ALostConnectionRestartsAtOnceAndWaitsOnlyWhileTheServerStaysAway)
{
    made.reserve(1);
    Supervision& s = Make();
    Relaying(s, kStart, 46, kStart + 4000);
    // Unlike -95, this code stops the relay at its first appearance. As packets had been relayed
    // for over 3 s, the new start is due at the very time of the end.
    const Actions lost = Out(s, kStart + 4040, "WritePacket failed! ret = -32");
    EXPECT_EQ(lost.signal, SIGTERM);
    EXPECT_EQ(Log(End(s, kStart + 4100, Killed(SIGTERM))),
              Lines{"RTMP connection lost (ret = -32) after 85 relayed; stopped the relay (pid 46): killed by "
                    "SIGTERM; restarting it at once"});
    EXPECT_EQ(Metric(s, kStart + 4100, "connection_lost"), 1);
    EXPECT_TRUE(Tick(s, kStart + 4100).start);
    // The server is not back yet: this one waits.
    Start(s, kStart + 4100, 47);
    Err(s, kStart + 4400, "Open input file  rtsp://127.0.0.1:554/live success");
    EXPECT_EQ(Err(s, kStart + 4500, "open avio failed").signal, SIGTERM);
    EXPECT_EQ(Log(End(s, kStart + 4550, Killed(SIGTERM))).back(),
              "RTMP server not accepting the stream (open avio failed); stopped the relay (pid 47): killed by "
              "SIGTERM; restarting it in 1 s");
    // A reset before any packet was written gets the wait too.
    Start(s, kStart + 5550, 48);
    Err(s, kStart + 5600, "Open input file  rtsp://127.0.0.1:554/live success");
    Err(s, kStart + 5700, " Open output file success rtmp://127.0.0.1:1935/live/stream10");
    EXPECT_EQ(Out(s, kStart + 5740, "WritePacket failed! ret = -104").signal, SIGTERM);
    // The refused start that ended at kStart + 4550 took the 1 s wait, so this failure without a
    // written packet takes the next step, 2 s.
    EXPECT_NE(Log(End(s, kStart + 5800, Killed(SIGTERM))).back().find("restarting it in 2 s"), std::string::npos);
}

TEST_F(Decisions, AServerThatResetsEveryConnectionGetsTheWaits)
{
    made.reserve(1);
    Supervision& s = Make();
    Lines ends;
    Millis t = kStart;
    for (pid_t pid = 80; pid < 84; ++pid) {
        // The first relays a while; each after it only a moment.
        const Millis until = t + (pid == 80 ? 4000 : 1000);
        // Packets run from t + 640, so the first relay writes for 3.36 s and each later one for
        // 0.36 s, ten packets. Having written packets is not enough to be restarted at once; the
        // short runs get waits of 1, 2 and 4 s.
        Relaying(s, t, pid, until);
        EXPECT_EQ(Out(s, until + 40, "WritePacket failed! ret = -104").signal, SIGTERM);
        ends.push_back(Log(End(s, until + 100, Killed(SIGTERM))).back());
        const auto [at, asked] = TickUntilAsked(s, until + 100, until + 20000);
        ASSERT_TRUE(asked.start);
        t = at;
    }
    EXPECT_NE(ends[0].find("restarting it at once"), std::string::npos) << ends[0];
    EXPECT_NE(ends[1].find("restarting it in 1 s"), std::string::npos) << ends[1];
    EXPECT_NE(ends[2].find("restarting it in 2 s"), std::string::npos) << ends[2];
    EXPECT_NE(ends[3].find("restarting it in 4 s"), std::string::npos) << ends[3];
    // Once relaying for a while again, a lost connection is a server restart.
    Relaying(s, t, 90, t + 4000);
    Out(s, t + 4040, "WritePacket failed! ret = -32");
    EXPECT_NE(Log(End(s, t + 4100, Killed(SIGTERM))).back().find("restarting it at once"), std::string::npos);
}

TEST_F(Decisions, TheCauseOfARelayThatSaysWhyAndEndsIsKept)
{
    made.reserve(1);
    Supervision& s = Make();
    Millis t = kStart;
    // Six ends in a row: the first three are logged in full, the other three only counted. The
    // cause arrives through End's last lines, never through Line, and the count must still quote
    // it.
    for (pid_t pid = 100; pid < 106; ++pid) {
        Start(s, t, pid);
        End(s, t + 10, Exited(127),
            {{false, "/usr/bin/feedrelay: error while loading shared libraries: libavformat.so.59"}});
        const auto [at, asked] = TickUntilAsked(s, t + 10, t + 20000);
        ASSERT_TRUE(asked.start);
        t = at;
    }
    const Lines later = LogOverAMinute(s, t);
    EXPECT_TRUE(Contains(later, "relay still ends by itself: 3 attempts in the last minute; last from the relay: "
                                "/usr/bin/feedrelay: error while loading shared libraries: libavformat.so.59"))
        << ::testing::PrintToString(later);
}

TEST_F(Decisions, ARestartUnderWayWhenTheStopComesStillCounts)
{
    made.reserve(1);
    Supervision& s = Make();
    Relaying(s, kStart, 110, kStart + 2000);
    // The last packet was at kStart + 2000, so the stall asks for SIGTERM at 7000, half a second
    // before the stop signal.
    EXPECT_EQ(TickUntilAsked(s, kStart + 2000, kStart + 8000).second.signal, SIGTERM);
    Actions stop;
    s.Signal(kStart + 7500, SIGTERM, stop);
    EXPECT_EQ(stop.signal, 0) << "already told to stop";
    const Actions ended = End(s, kStart + 9100, Killed(SIGKILL));
    // The stall stays the reported reason and the counted restart; only the closing words change,
    // from a restart to exiting.
    EXPECT_EQ(Log(ended), Lines{"no packet for 5 s after 35 relayed; stopped the relay (pid 110): killed by SIGKILL; "
                                "exiting"});
    EXPECT_TRUE(ended.exit);
    EXPECT_EQ(Metric(s, kStart + 9100, "no_packets"), 1);
}

TEST_F(Decisions, TheTimeAwayCountsFromTheLastPacketWritten)
{
    made.reserve(1);
    Supervision& s = Make();
    Relaying(s, kStart, 49, kStart + 10000);  // the last packet at 110 s
    const auto [stalled, asked] = TickUntilAsked(s, kStart + 10000, kStart + 20000);
    ASSERT_EQ(stalled, kStart + 15000);
    End(s, stalled + 100, Killed(SIGTERM));
    // Back 30 s after the last packet: a new relay's first packet.
    Start(s, kStart + 35000, 50);
    Err(s, kStart + 36000, "Open input file  rtsp://127.0.0.1:554/live success");
    Err(s, kStart + 37000, " Open output file success rtmp://127.0.0.1:1935/live/stream10");
    // The stall was noticed only 5 s after the last packet, but the time away is 40000 - 10000 =
    // 30 s, not the 25 s since the stall.
    EXPECT_EQ(Log(Out(s, kStart + 40000, "WritePacket Success!")), Lines{"feed back after 30 s away, 1 restart"});
}

TEST_F(Decisions, AHeaderRefusalIsItsOwnReasonAndItsCountNamesTheCause)
{
    made.reserve(1);
    Supervision& s = Make();
    Lines log;
    Millis t = kStart;
    pid_t pid = 60;
    for (int attempt = 0; attempt < 6; ++attempt) {
        Start(s, t, pid);
        Err(s, t + 300, "Open input file  rtsp://127.0.0.1:554/live success");
        // The library names the cause one line before the relay's own message, so Supervision has
        // to remember it for the count line further down.
        Err(s, t + 400, "[flv @ 0x55d0] Video codec hevc not compatible with flv");
        EXPECT_EQ(Err(s, t + 500, "format write header failed").signal, SIGTERM);
        for (const std::string& line : Log(End(s, t + 600, Killed(SIGTERM)))) {
            log.push_back(line);
        }
        const auto [at, asked] = TickUntilAsked(s, t + 600, t + 20000);
        ASSERT_TRUE(asked.start);
        t = at;
        ++pid;
    }
    EXPECT_EQ(Metric(s, t, "header_refused"), 6);
    EXPECT_EQ(Metric(s, t, "start_failed"), 0);
    const std::string hint = "FLV cannot carry the camera's codec: see \"When things go wrong\" in the README";
    EXPECT_TRUE(Contains(log, "stream header not written (format write header failed): " + hint +
                                  "; stopped the relay (pid 60): killed by SIGTERM; restarting it in 1 s"))
        << log[0];
    // The once-a-minute count keeps the cause in the journal.
    const Lines later = LogOverAMinute(s, t);
    EXPECT_TRUE(Contains(later, "stream header still not written: 3 attempts in the last minute; last from the relay: "
                                "[flv @ 0x55d0] Video codec hevc not compatible with flv; " +
                                    hint))
        << ::testing::PrintToString(later);
}

TEST_F(Decisions, LinesReadLateAreAllHandedOverBeforeTheTimeIsJudged)
{
    made.reserve(1);
    // Both limits are set below the 500 ms between reads, so judging the time as a line arrives
    // would stop the relay at once. Only Tick may judge, after the lines read are handed over.
    options.stall = 300;
    options.openTimeout = 300;
    Supervision& s = Make();
    Start(s, kStart, 71);
    // The loop rested 500 ms: the whole start comes at once, past the open limit.
    Err(s, kStart + 500, "Open input file  rtsp://127.0.0.1:554/live success");
    Err(s, kStart + 500, "[h264 @ 0x1] probing");
    EXPECT_EQ(Err(s, kStart + 500, " Open output file success rtmp://127.0.0.1:1935/live/stream10").signal, 0);
    EXPECT_EQ(Tick(s, kStart + 500).signal, 0);
    // Then stderr before the packets waiting on stdout, past the stall limit.
    for (Millis t = kStart + 1000; t <= kStart + 5000; t += 500) {
        // From the second round on, the last packet is 500 ms old here, past the 300 ms limit, yet
        // a stderr line must not bring a stop. The twelve packets after it renew the limit before
        // the tick at the same time.
        EXPECT_EQ(Err(s, t, "[rtsp @ 0x1] a library line").signal, 0) << t;
        for (int packet = 0; packet < 12; ++packet) {
            EXPECT_EQ(Out(s, t, "WritePacket Success!").signal, 0) << t;
        }
        EXPECT_EQ(Tick(s, t).signal, 0) << t;
    }
    EXPECT_EQ(Metric(s, kStart + 5000, "no_packets") + Metric(s, kStart + 5000, "open_timeout"), 0);
}

TEST_F(Decisions, MetricsFollowTheRelay)
{
    made.reserve(1);
    Supervision& s = Make();
    // Begin has asked for a start, but until Started is called the state is still backing_off.
    EXPECT_STREQ(s.Metrics(kStart).state, "backing_off");
    Start(s, kStart, 70);
    EXPECT_STREQ(s.Metrics(kStart).state, "starting");
    EXPECT_EQ(s.Metrics(kStart).relayStartTime, 1.8e9);
    Relaying(s, kStart, 70, kStart + 1000);
    EXPECT_STREQ(s.Metrics(kStart + 1000).state, "relaying");
    EXPECT_DOUBLE_EQ(s.Metrics(kStart + 1500).secondsSinceSuccess, 0.5);
    // Refreshed every 5 s.
    int writes = 0;
    for (Millis t = kStart + 1000; t < kStart + 21000; t += 100) {
        // writeMetrics is added as 0 or 1 from both calls, so 20 s at one write per 5 s must give
        // 4 in all, whether a line or a tick asked.
        writes += Out(s, t, "WritePacket Success!").writeMetrics;
        writes += Tick(s, t).writeMetrics;
    }
    EXPECT_EQ(writes, 4);
    // A notice repeated changes no state: no rewrite.
    EXPECT_FALSE(Err(s, kStart + 21000, " Open output file success rtmp://127.0.0.1:1935/live/stream10").writeMetrics);
}

// A relay that says why and ends, again and again, one second apart: three
// in full, then counted. A stop before the minute is up still states the
// attempts not yet logged, before the exit line; a relay stopped then is
// the last attempt, its lines logged with it.
TEST_F(Decisions, AStopWithinTheMinuteStatesTheAttemptsNotYetLogged)
{
    // Keeps the wait at 1 s after every failure, so the rounds are evenly spaced.
    options.backoffMax = kSecond;
    const std::string cause = "[tcp @ 0x1] Connection to tcp://127.0.0.1:554 failed: Connection refused";
    const std::string count = "relay still ends by itself: 6 attempts in the last ";
    struct Case {
        const char* what;
        bool running;
        Lines last;
    };
    // The span is counted from the end of the third attempt, the last logged in full, at kStart +
    // 2450. A stop at 10350 is 7.9 s later and gives 7 s; a relay that ends at 10950 is 8.5 s
    // later and gives 8 s.
    const Case cases[] = {
        {"between two relays", false, {count + "7 s; last from the relay: " + cause, "SIGTERM received; no relay running; exiting"}},
        {"while a relay runs", true,
         {count + "8 s; last from the relay: " + cause, cause, "the relay (pid 209) stopped: killed by SIGTERM; exiting"}},
    };
    made.reserve(std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Supervision& s = Make();
        Lines log;
        const auto keep = [&log](const Actions& a) {
            for (const std::string& line : Log(a)) {
                log.push_back(line);
            }
        };
        Millis t = kStart;
        for (pid_t pid = 200; pid < 209; ++pid) {
            Start(s, t, pid);
            keep(Err(s, t + 100, cause));
            keep(End(s, t + 150, Exited(1)));
            const auto [at, asked] = TickUntilAsked(s, t + 150, t + 5000);
            ASSERT_TRUE(asked.start);
            t = at;
        }
        // A round is 150 ms of running plus the 1 s wait, 1150 ms, and nine rounds come to 10350
        // ms.
        ASSERT_EQ(t, kStart + 9 * 1150);
        EXPECT_EQ(log.size(), 3u * 2 + 1) << "three attempts in full and the line that says what follows";
        EXPECT_EQ(Metric(s, t, "exited"), 9);
        log.clear();
        Actions stop;
        if (c.running) {
            Start(s, t, 209);
            keep(Err(s, t + 100, cause));
            s.Signal(t + 500, SIGTERM, stop);
            EXPECT_EQ(Log(stop), Lines{"SIGTERM received; stopping the relay (pid 209)"});
            log.clear();
            stop = End(s, t + 600, Killed(SIGTERM));
        } else {
            s.Signal(t, SIGTERM, stop);
        }
        keep(stop);
        EXPECT_TRUE(stop.exit);
        EXPECT_EQ(log, c.last);
    }
}

// Times are told in whole seconds gone by, and lines are read at once while
// they tell the times: at a relay's start and while the feed is away. Only
// a relay that relays has its reads rest.
TEST_F(Decisions, ReadsRestOnlyWhileTheFeedIsRelayed)
{
    made.reserve(1);
    Supervision& s = Make();
    EXPECT_FALSE(s.ReadsMayRest());
    Start(s, kStart, 300);
    EXPECT_FALSE(s.ReadsMayRest());
    Err(s, kStart, "Open input file  rtsp://127.0.0.1:554/live success");
    Err(s, kStart, " Open output file success rtmp://127.0.0.1:1935/live/stream10");
    EXPECT_FALSE(s.ReadsMayRest()) << "open, but no packet yet";
    // 999 ms is told as 0 s: parts of a second are dropped, not rounded.
    EXPECT_EQ(Log(Out(s, kStart + 999, "WritePacket Success!")),
              Lines{"relaying: first packet written 0 s after the start (pid 300)"});
    EXPECT_TRUE(s.ReadsMayRest());
    // The last packet was at kStart + 999, so the 5 s are up at 5999 and the first tick to see it
    // is at 6000.
    const auto [stalled, asked] = TickUntilAsked(s, kStart + 1000, kStart + 10000);
    ASSERT_EQ(asked.signal, SIGTERM);
    EXPECT_FALSE(s.ReadsMayRest()) << "on its way out";
    End(s, stalled + 100, Killed(SIGTERM));
    EXPECT_FALSE(s.ReadsMayRest());
    Start(s, stalled + 1100, 301);
    Err(s, stalled + 1200, "Open input file  rtsp://127.0.0.1:554/live success");
    Err(s, stalled + 1200, " Open output file success rtmp://127.0.0.1:1935/live/stream10");
    EXPECT_FALSE(s.ReadsMayRest()) << "the feed is still away";
    EXPECT_EQ(Log(Out(s, kStart + 999 + 7999, "WritePacket Success!")), Lines{"feed back after 7 s away, 1 restart"});
    EXPECT_TRUE(s.ReadsMayRest());
}

}  // namespace

