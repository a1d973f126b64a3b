/*
 * Checks what the supervisor tells people and collectors, and how it reads its arguments. FaultLog
 * appends lines to a list its caller owns, from times passed in, and keeps the running fault
 * between calls: Fault adds an attempt, Tick writes the count when it is due, and Recovered closes
 * the run. The metrics tests compare the text FormatMetrics makes from a snapshot and then look at
 * the files ReplaceFile leaves in a temporary folder. The option tests go through ParseOptions,
 * which fills an Options or gives an error text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "supervisor/fault_log.h"
#include "supervisor/metrics.h"
#include "supervisor/options.h"
#include "supervisor/text.h"

namespace {

using Lines = std::vector<std::string>;

TEST(FaultLogTest, ARunOfOneFaultIsLoggedInFullThenCountedOnceAMinute)
{
    FaultLog log;
    Lines out;
    Millis t = 0;
    for (int i = 1; i <= 3; ++i) {
        // InFull tells beforehand whether the next Fault will be written out. Asking does not
        // count as an attempt: other tests get the same three full lines without it.
        EXPECT_TRUE(log.InFull("camera", "unreachable"));
        // The number before the time is when the last packet came, or -1 where there is none to
        // tell. The attempts fall at 5, 10 and 15 s.
        log.Fault("camera", "unreachable", "attempt " + std::to_string(i), "", -1, t += 5000, out);
    }
    // The notice comes right after the third full line, before any attempt is held back.
    EXPECT_EQ(out, (Lines{"attempt 1", "attempt 2", "attempt 3",
                          "the same fault again is logged once a minute with its count"}));
    out.clear();
    EXPECT_FALSE(log.InFull("camera", "unreachable"));
    // A run belongs to one subject and fault, so another subject would still be written in full.
    EXPECT_TRUE(log.InFull("RTMP server", "unreachable"));
    const Millis lastFull = t;
    // Twelve more attempts, 5 s apart: nothing until a minute after the last line.
    for (int i = 0; i < 12; ++i) {
        // Fault only counts here; the line comes from Tick. The last full line was at 15 s, so the
        // twelfth attempt, at 75 s, is the first with a minute gone by.
        log.Fault("camera", "unreachable", "attempt", "", -1, t += 5000, out);
        log.Tick(t, out);
    }
    ASSERT_EQ(t, lastFull + 60000);
    EXPECT_EQ(out, Lines{"camera still unreachable: 12 attempts in the last minute"});
    out.clear();
    log.Tick(t + 30000, out);
    EXPECT_TRUE(out.empty()) << "no count line without new attempts";
}

TEST(FaultLogTest, RecoveryTellsHowLongTheFeedWasAway)
{
    FaultLog log;
    Lines out;
    // The last packet came 5 s before the stall was seen.
    log.Fault("feed", "stalled", "stalled", "", 5000, 10000, out);
    // No Tick runs in this loop, so the attempts held back stay uncounted in the log until the
    // recovery.
    for (Millis t = 15000; t <= 90000; t += 5000) {
        log.Fault("camera", "unreachable", "unreachable", "", -1, t, out);
    }
    out.clear();
    // The run's count line has to come before the recovery line. It covers 102 - 25 = 77 s since
    // the last full line. The time away is 102 - 5 = 97 s, from the last packet and not from the
    // first fault, and the 17 restarts are the stall plus 16 attempts, so both span the change of
    // fault.
    log.Recovered(102000, out);
    // 16 unreachable attempts: 3 logged in full (the last at 25 s), 13 counted at the end.
    EXPECT_EQ(out, (Lines{"camera still unreachable: 13 attempts in the last 1 min 17 s",
                          "feed back after 1 min 37 s away, 17 restarts"}));
    EXPECT_FALSE(log.InFault());
    out.clear();
    log.Recovered(103000, out);
    EXPECT_TRUE(out.empty()) << "back only once";
    // Recovery cleared the camera's count; otherwise this attempt would be the seventeenth and
    // held back.
    log.Fault("camera", "unreachable", "again", "", -1, 200000, out);
    EXPECT_EQ(out, Lines{"again"}) << "a new fault starts a new run";
}

TEST(FaultLogTest, ADifferentFaultEndsTheRunWithItsCount)
{
    FaultLog log;
    Lines out;
    for (int i = 0; i < 5; ++i) {
        log.Fault("camera", "unreachable", "c", "", -1, 1000 * i, out);
    }
    out.clear();
    // The attempts at 0, 1 and 2 s were written in full and those at 3 and 4 s held back. The
    // other fault closes that run first: 2 attempts in the 10 - 2 = 8 s since its last full line.
    log.Fault("RTMP server", "unreachable", "s", "", -1, 10000, out);
    EXPECT_EQ(out, (Lines{"camera still unreachable: 2 attempts in the last 8 s", "s"}));
}

TEST(FaultLogTest, TheCountLineNamesTheLastCause)
{
    FaultLog log;
    Lines out;
    for (int i = 0; i < 4; ++i) {
        // The cause changes with each attempt while subject and fault stay the same, so it does
        // not start a new run.
        log.Fault("stream header", "not written", "in full", "last from the relay: cause " + std::to_string(i), -1,
                  5000 * i, out);
    }
    out.clear();
    // The fourth attempt is the only one held back, so its cause is the one named. 61 s after the
    // last full line, at 10 s, still reads as "the last minute".
    log.Tick(71000, out);
    EXPECT_EQ(out, Lines{"stream header still not written: 1 attempt in the last minute; last from the relay: "
                         "cause 3"});
}

// Duration drops the part of a second and, from an hour on, the seconds as well. Seconds keeps the
// fraction but no trailing zeros, so 1500 ms is "1.5 s".
TEST(TextTest, NumbersAndDurationsForPeople)
{
    EXPECT_EQ(GroupedNumber(0), "0");
    EXPECT_EQ(GroupedNumber(999), "999");
    EXPECT_EQ(GroupedNumber(12345), "12,345");
    EXPECT_EQ(GroupedNumber(1234567), "1,234,567");
    // Whole seconds gone by, never more than have passed.
    EXPECT_EQ(Duration(999), "0 s");
    EXPECT_EQ(Duration(4600), "4 s");
    EXPECT_EQ(Duration(59999), "59 s");
    EXPECT_EQ(Duration(92000), "1 min 32 s");
    EXPECT_EQ(Duration(7260000), "2 h 1 min");
    EXPECT_EQ(Seconds(5000), "5 s");
    EXPECT_EQ(Seconds(1500), "1.5 s");
    EXPECT_EQ(Seconds(150), "0.15 s");
}

// Two restart reasons get a count and the others are left alone, so that the tests see zeros
// printed too. The start time ends in .25, which a double holds exactly, so its three decimals are
// certain.
MetricsSnapshot Sample()
{
    MetricsSnapshot snapshot;
    snapshot.written = 12345;
    snapshot.failed = 7;
    snapshot.skipped = 3;
    snapshot.restarts[static_cast<int>(RestartReason::kNoPackets)] = 2;
    snapshot.restarts[static_cast<int>(RestartReason::kExited)] = 1;
    snapshot.state = "relaying";
    snapshot.secondsSinceSuccess = 0.04;
    snapshot.relayStartTime = 1798700000.25;
    return snapshot;
}

std::vector<std::string> FolderEntries(const char* folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder);
    // A folder that cannot be opened ends the loop at once and gives an empty list. readdir
    // promises no order, hence the sort below.
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.') {
            names.push_back(entry->d_name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MetricsTest, TextExpositionFormat)
{
    const std::string text = FormatMetrics(Sample());
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> samples;
    std::string lastType;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        // rfind with position 0 looks only at the start of the line, which makes it a prefix test.
        if (line.rfind("# TYPE ", 0) == 0) {
            // The prefix is 7 characters long, and the name runs to the next blank: "# TYPE
            // feedrelay_state gauge" gives "feedrelay_state".
            lastType = line.substr(7, line.find(' ', 7) - 7);
        } else if (line[0] != '#') {
            // Each sample belongs to the family its TYPE line named.
            EXPECT_EQ(line.rfind(lastType, 0), 0u) << line;
            samples.push_back(line);
        }
    }
    EXPECT_EQ(text.back(), '\n');
    // Order counts as well as content. Reasons and states that do not apply are still written,
    // with 0, so a collector sees each series from the start.
    const std::vector<std::string> want = {
        "feedrelay_packets_written_total 12345",
        "feedrelay_packets_failed_total 7",
        "feedrelay_packets_skipped_total 3",
        "feedrelay_restarts_total{reason=\"start_failed\"} 0",
        "feedrelay_restarts_total{reason=\"header_refused\"} 0",
        "feedrelay_restarts_total{reason=\"open_timeout\"} 0",
        "feedrelay_restarts_total{reason=\"no_packets\"} 2",
        "feedrelay_restarts_total{reason=\"write_failures\"} 0",
        "feedrelay_restarts_total{reason=\"connection_lost\"} 0",
        "feedrelay_restarts_total{reason=\"exited\"} 1",
        "feedrelay_restarts_total{reason=\"exec_failed\"} 0",
        "feedrelay_state{state=\"starting\"} 0",
        "feedrelay_state{state=\"relaying\"} 1",
        "feedrelay_state{state=\"backing_off\"} 0",
        "feedrelay_state{state=\"stopped\"} 0",
        "feedrelay_seconds_since_last_success 0.040",
        "feedrelay_relay_start_time_seconds 1798700000.250",
    };
    EXPECT_EQ(samples, want);
    EXPECT_NE(text.find("# TYPE feedrelay_restarts_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE feedrelay_state gauge\n"), std::string::npos);
}

// With a label, every sample carries it first: the samples without one get
// it alone, the others before their own.
TEST(MetricsTest, ALabelOnEverySample)
{
    MetricsSnapshot labelled = Sample();
    // The label is stored ready for output, with its quotes, in the form ParseOptions leaves in
    // metricsLabel.
    labelled.label = "camera=\"garage\"";
    std::istringstream plain(FormatMetrics(Sample()));
    std::istringstream text(FormatMetrics(labelled));
    std::string want;
    std::string line;
    int samples = 0;
    // Both texts are read in step, one line each, so a line missing from the labelled one fails at
    // once.
    while (std::getline(plain, want)) {
        ASSERT_TRUE(std::getline(text, line));
        if (want[0] == '#') {
            EXPECT_EQ(line, want);
            continue;
        }
        // The name ends at a brace or a blank. A brace is skipped and replaced by one with the
        // label and a comma, giving {camera="garage",state="starting"}; a blank is kept after the
        // closing brace, giving {camera="garage"} 7.
        const size_t name = want.find_first_of("{ ");
        const std::string labels = want[name] == '{' ? "{camera=\"garage\"," + want.substr(name + 1)
                                                     : "{camera=\"garage\"}" + want.substr(name);
        EXPECT_EQ(line, want.substr(0, name) + labels);
        ++samples;
    }
    EXPECT_FALSE(std::getline(text, line)) << line;
    // 3 packet counters, 8 restart reasons, 4 states and 2 times. The count also keeps the test
    // from passing on empty text.
    EXPECT_EQ(samples, 17);
}

TEST(MetricsTest, ReplaceFileLeavesOnlyTheNewText)
{
    // An array and not a pointer to the literal, because mkdtemp writes the real name over the
    // X's.
    char folder[] = "/tmp/feedrelay-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/feedrelay.prom";
    ASSERT_EQ(ReplaceFile(path, "old text\n"), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The new text is shorter than the old, so writing over it without truncating would leave a
    // tail behind.
    ASSERT_EQ(ReplaceFile(path, "new\n"), 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "renamed over, not rewritten in place";
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "new\n");
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"feedrelay.prom"}) << "no temporary left";
    // A missing folder is reported as an error and not created.
    EXPECT_NE(ReplaceFile(std::string(folder) + "/missing/x.prom", "x"), 0);
    unlink(path.c_str());
    rmdir(folder);
}

TEST(MetricsTest, ReplaceFileFollowsNoLinkAndIgnoresTheUmask)
{
    char folder[] = "/tmp/feedrelay-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/feedrelay.prom";
    const std::string victim = std::string(folder) + "/victim";
    { std::ofstream(victim) << "keep\n"; }
    // A link where a fixed temporary name would be.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    // This umask would cut the mode to 0600. It holds for the whole process, so it is put back
    // before the result is asserted: a failed ASSERT leaves the test at once.
    const mode_t umaskWas = umask(077);
    const int error = ReplaceFile(path, "metrics\n");
    umask(umaskWas);
    ASSERT_EQ(error, 0);
    std::ifstream file(victim);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "keep\n");
    struct stat made {};
    // lstat looks at the path itself, where stat would follow a link and report the file behind
    // it.
    ASSERT_EQ(lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0644u) << "readable by the collector's own user";
    // The link is still there under its own name, neither used nor removed, and no other name was
    // added.
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"feedrelay.prom", "feedrelay.prom.tmp", "victim"}));
    for (const char* name : {"/feedrelay.prom", "/feedrelay.prom.tmp", "/victim"}) {
        unlink((std::string(folder) + name).c_str());
    }
    rmdir(folder);
}

// Puts the program's name in front, as in a real argv. There is no null pointer at the end, so the
// parser has to go by the count. The error text is dropped; tests that need it call ParseOptions
// themselves.
ParseResult Parse(std::vector<const char*> args, Options& options)
{
    args.insert(args.begin(), "feedrelay-supervise");
    std::string error;
    return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(OptionsTest, Defaults)
{
    Options options;
    // Times are given in seconds on the command line but kept in milliseconds, so 20000 stands for
    // 20 s.
    ASSERT_EQ(Parse({}, options), ParseResult::kRun);
    EXPECT_EQ(options.relay, "");
    EXPECT_EQ(options.openTimeout, 20000);
    EXPECT_EQ(options.stall, 5000);
    EXPECT_EQ(options.backoffMax, 5000);
    EXPECT_EQ(options.metrics, "");
    EXPECT_EQ(options.metricsLabel, "");
    EXPECT_FALSE(options.packetLines);
}

TEST(OptionsTest, MetricsLabel)
{
    const std::vector<std::pair<const char*, const char*>> good = {
        {"camera=garage", "camera=\"garage\""}, {"--metrics-label=camera=a-1.b:2", "camera=\"a-1.b:2\""},
        {"_x9=V", "_x9=\"V\""}};
    for (const auto& [arg, label] : good) {
        Options options;
        // An entry that starts with dashes is a whole argument in the joined spelling; the others
        // follow the option as a second argument. In the joined one only the first = ends the
        // option's name, and the next belongs to the label.
        const bool joined = std::string(arg).rfind("--", 0) == 0;
        ASSERT_EQ(joined ? Parse({arg}, options) : Parse({"--metrics-label", arg}, options), ParseResult::kRun) << arg;
        EXPECT_EQ(options.metricsLabel, label);
    }
    // A name may start with one underscore but not two, nor with a digit. reason and state are
    // taken by the metrics' own labels and would appear twice on one sample. A quote, backslash or
    // line break in the value would break the quoted text.
    const std::vector<const char*> bad = {"", "camera", "=garage", "camera=", "9camera=x", "__camera=x",
                                          "reason=x", "state=x", "ca-mera=x", "camera=a b", "camera=a\"b",
                                          "camera=a\\b", "camera=a\nb", "camera=\xc3\xa9"};
    for (const char* arg : bad) {
        Options options;
        EXPECT_EQ(Parse({"--metrics-label", arg}, options), ParseResult::kBad) << arg;
    }
    // The longest value, and one past it, which the refusal names.
    const std::string longest = "camera=" + std::string(128, 'x');
    Options options;
    ASSERT_EQ(Parse({"--metrics-label", longest.c_str()}, options), ParseResult::kRun);
    EXPECT_EQ(options.metricsLabel, "camera=\"" + std::string(128, 'x') + "\"");
    const std::string over = longest + "x";
    const char* argv[] = {"feedrelay-supervise", "--metrics-label", over.c_str()};
    std::string error;
    ASSERT_EQ(ParseOptions(3, argv, options, error), ParseResult::kBad);
    EXPECT_NE(error.find("VALUE 1 to 128 printable characters"), std::string::npos) << error;
}

TEST(OptionsTest, EveryOptionInBothSpellings)
{
    Options options;
    // Both spellings are mixed in one call to show that an option with a separate value takes
    // exactly one argument more. Fractions of a second are kept: 2.5 becomes 2500.
    ASSERT_EQ(Parse({"--relay", "/opt/r", "--open-timeout=7", "--stall", "2.5", "--backoff-max=30", "--metrics",
                     "/run/m.prom", "--packet-lines"},
                    options),
              ParseResult::kRun);
    EXPECT_EQ(options.relay, "/opt/r");
    EXPECT_EQ(options.openTimeout, 7000);
    EXPECT_EQ(options.stall, 2500);
    EXPECT_EQ(options.backoffMax, 30000);
    EXPECT_EQ(options.metrics, "/run/m.prom");
    EXPECT_TRUE(options.packetLines);
    EXPECT_EQ(Parse({"--help"}, options), ParseResult::kHelp);
}

TEST(OptionsTest, BadArguments)
{
    // Several of these numbers, such as "nan", "0x10", "1e1" and "\t5", are ones strtod would
    // take; only plain decimals pass here. --help has to stand alone, whether another option comes
    // before or after it.
    const std::vector<std::vector<const char*>> bad = {
        {"--stall"}, {"--stall", "0"}, {"--stall", "-1"}, {"--stall", "5s"}, {"--stall", "nan"},
        {"--stall", "inf"}, {"--open-timeout", ""}, {"--backoff-max", "100000"}, {"--relay"},
        {"--relay="}, {"--metrics="}, {"--packet-lines=1"}, {"--verbose"}, {"relay"}, {"-h"},
        {"--stall", "\t5"}, {"--stall", "5\n"}, {"--stall", "0x10"}, {"--stall", "1e1"}, {"--stall", "."},
        {"--stall", "1.5.0"}, {"--stall", "1", "--help"}, {"--help", "--packet-lines"}, {"--help=1"},
    };
    for (const auto& args : bad) {
        Options options;
        std::vector<const char*> argv = args;
        argv.insert(argv.begin(), "feedrelay-supervise");
        std::string error;
        // Names the failing row by its first two arguments; the size is checked because some rows
        // have only one.
        EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error), ParseResult::kBad)
            << args[0] << (args.size() > 1 ? std::string(" ") + args[1] : "");
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
