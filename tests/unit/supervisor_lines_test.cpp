/*
 * Follows the relay's output from raw reads to the reader's terminal. A LineSplitter turns chunks
 * into lines, ClassifyLine turns a line into a Message, an OutputQueue holds lines within byte
 * limits and counts what it drops, and Flush writes an Output's queue to its descriptor. The first
 * three are checked on strings alone, while the last test needs a real pseudo-terminal and a
 * SIGALRM handler, which it puts back when done.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "supervisor/line_splitter.h"
#include "supervisor/output.h"
#include "supervisor/output_queue.h"
#include "supervisor/relay_messages.h"

namespace {

using Lines = std::vector<std::string>;

TEST(LineSplitter, JoinsALineCutAcrossReads)
{
    LineSplitter splitter;
    Lines lines;
    splitter.Feed("WritePacket Succ", lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(splitter.HasPartial());
    // Feed adds to lines without clearing it. The status is cut between "-3" and "2", so a line
    // handed out before its line break would carry the wrong number.
    splitter.Feed("ess!\nWritePacket failed! ret = -3", lines);
    splitter.Feed("2\n\n", lines);
    EXPECT_EQ(lines, (Lines{"WritePacket Success!", "WritePacket failed! ret = -32", ""}));
    EXPECT_FALSE(splitter.HasPartial());
}

TEST(LineSplitter, HandsOutTheUnterminatedRestOnce)
{
    LineSplitter splitter;
    Lines lines;
    splitter.Feed("[tcp @ 0x1] Connection refused\nopen avio failed", lines);
    EXPECT_EQ(lines, Lines{"[tcp @ 0x1] Connection refused"});
    std::string rest;
    // TakePartial empties the splitter as it hands the text out, so the second call has nothing to
    // give and returns false.
    ASSERT_TRUE(splitter.TakePartial(rest));
    EXPECT_EQ(rest, "open avio failed");
    EXPECT_FALSE(splitter.TakePartial(rest));
    // What comes next starts a line of its own.
    splitter.Feed("more\n", lines);
    EXPECT_EQ(lines.back(), "more");
}

TEST(LineSplitter, CutsALineThatNeverEnds)
{
    LineSplitter splitter;
    Lines lines;
    // 10000 bytes make two lines of 4095 and a rest of 1810, which waits for its line break.
    const std::string junk(10000, 'x');
    splitter.Feed(junk, lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 4095u) << "with its line break, one atomic pipe write";
    std::string rest;
    ASSERT_TRUE(splitter.TakePartial(rest));
    EXPECT_EQ(lines[0].size() + lines[1].size() + rest.size(), junk.size());
    // A long line whose end comes in the same read is cut all the same.
    lines.clear();
    splitter.Feed(junk + "\nshort\n", lines);
    // Here the line break ends the 1810-byte piece too, so the lines are 4095, 4095, 1810 and 5
    // bytes long.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), 4095u);
    EXPECT_EQ(lines[2].size(), 10000u - 2 * 4095u);
    EXPECT_EQ(lines[3], "short");
}

// One line of relay output and what ClassifyLine has to make of it. The failure is set only for
// kStartFailed, and the status is nonzero only for packet lines that end in a whole number.
struct ClassifyCase {
    const char* line;
    MessageKind kind;
    StartFailure failure;
    int status;
};

// The packet messages have to match the whole line: a trailing blank or a stray letter after the
// number makes it kOther. The start failures are found anywhere in the line, because they come
// without a line break and can run together with the library's own log. The sink's message counts
// only with its leading blank.
const ClassifyCase kClassifyCases[] = {
    {"WritePacket Success!", MessageKind::kPacketWritten, StartFailure::kNone, 0},
    {"WritePacket failed! ret = -22", MessageKind::kPacketFailed, StartFailure::kNone, -22},
    {"WritePacket failed! ret = -104", MessageKind::kPacketFailed, StartFailure::kNone, -104},
    // A stream the sink leaves out, such as a camera's metadata track.
    {"WritePacket failed! ret = -95", MessageKind::kPacketSkipped, StartFailure::kNone, -95},
    {"WritePacket failed! ret = ", MessageKind::kOther, StartFailure::kNone, 0},
    {"WritePacket failed! ret = -3x", MessageKind::kOther, StartFailure::kNone, 0},
    {"WritePacket Success! ", MessageKind::kOther, StartFailure::kNone, 0},
    {"Open input file  rtsp://127.0.0.1/live?channel=1&stream=0 success", MessageKind::kSourceOpened,
     StartFailure::kNone, 0},
    {" Open output file success rtmp://127.0.0.1:1935/live/stream10", MessageKind::kSinkOpened, StartFailure::kNone,
     0},
    {"Open output file success rtmp://x", MessageKind::kOther, StartFailure::kNone, 0},
    {"Input file open input failed", MessageKind::kStartFailed, StartFailure::kSourceOpen, 0},
    {"Find input file stream inform failed", MessageKind::kStartFailed, StartFailure::kSourceStreams, 0},
    {"open output context failed", MessageKind::kStartFailed, StartFailure::kSinkContext, 0},
    {"open avio failed", MessageKind::kStartFailed, StartFailure::kSinkIo, 0},
    {"copy coddec context failed", MessageKind::kStartFailed, StartFailure::kSinkCodec, 0},
    {"format write header failed", MessageKind::kStartFailed, StartFailure::kSinkHeader, 0},
    // Unterminated, so something may precede it on the same line.
    {"[flv @ 0x5] Tag Opus incompatible with flvformat write header failed", MessageKind::kStartFailed,
     StartFailure::kSinkHeader, 0},
    // ... or follow it, when the library logs next.
    {"open avio failed[rtmp @ 0x7] Server error: Already publishing", MessageKind::kStartFailed,
     StartFailure::kSinkIo, 0},
    {"[rtsp @ 0x5] half a line Input file open input failed", MessageKind::kStartFailed, StartFailure::kSourceOpen,
     0},
    {"[tcp @ 0x55] Connection to tcp://127.0.0.1:554?timeout=0 failed: Connection refused", MessageKind::kOther,
     StartFailure::kNone, 0},
    {"", MessageKind::kOther, StartFailure::kNone, 0},
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, KnowsTheRelaysMessages)
{
    const ClassifyCase& c = GetParam();
    const Message message = ClassifyLine(c.line);
    EXPECT_EQ(message.kind, c.kind) << c.line;
    EXPECT_EQ(message.failure, c.failure) << c.line;
    EXPECT_EQ(message.status, c.status) << c.line;
    // IsPacketLine has to agree with the kind for every row, so a new packet kind needs adding on
    // both sides.
    EXPECT_EQ(IsPacketLine(message), c.kind == MessageKind::kPacketWritten || c.kind == MessageKind::kPacketFailed ||
                                         c.kind == MessageKind::kPacketSkipped);
}

// This plain test reports under the suite name Classify and the table's cases under
// Lines/Classify; a test filter has to allow for both.
TEST(Classify, KeepsWhatStandsAroundAMessage)
{
    const Message message = ClassifyLine("[x] before open avio failed[rtmp @ 0x7] Server error: Already publishing");
    // Put together, before, text and after give the whole line again, so nothing logged around the
    // message is lost.
    EXPECT_EQ(message.text, "open avio failed");
    EXPECT_EQ(message.before, "[x] before ");
    EXPECT_EQ(message.after, "[rtmp @ 0x7] Server error: Already publishing");
}

INSTANTIATE_TEST_SUITE_P(Lines, Classify, ::testing::ValuesIn(kClassifyCases));

TEST(OutputQueue, TheRelaysLinesGiveWayFirstAndTheDropsAreCounted)
{
    // The relay's lines, pushed with true, may fill the queue to 20 bytes; the supervisor's own
    // may go on to 40. A line's size includes its line break.
    OutputQueue queue(20, 40);
    queue.Push("relay line 1", true);   // 13 bytes
    queue.Push("relay line 2", true);   // would make 26: dropped
    queue.Push("own line", false);      // 22: within the reserve
    queue.Push("own line number 2", false);  // would make 40: kept
    queue.Push("x", false);             // 42: dropped
    EXPECT_EQ(queue.Bytes(), 40u);
    EXPECT_EQ(queue.TakeDropped(), 2u);
    // Reading the count also sets it to zero, so a drop is reported once.
    EXPECT_EQ(queue.TakeDropped(), 0u);
    // A reader that takes a few bytes at a time gets every byte in order.
    std::string read;
    while (!queue.Empty()) {
        // Next may show more than the reader takes; only Consumed removes bytes. The view owns
        // nothing, so the text is copied out first. 40 bytes in steps of 5 come out even, so
        // Consumed never asks for more than is left.
        const std::string_view next = queue.Next(7);
        read.append(next.substr(0, 5));
        queue.Consumed(5);
    }
    EXPECT_EQ(read, "relay line 1\nown line\nown line number 2\n");
    queue.Push("after", true);
    EXPECT_EQ(queue.Next(100), "after\n");
    queue.Close();
    queue.Push("gone", false);
    // Empty although "after" was never consumed: closing discards what is queued, and later pushes
    // are ignored.
    EXPECT_TRUE(queue.Empty());
}

TEST(OutputQueue, TheNoticeOfWhatWasDroppedAlwaysGetsIn)
{
    OutputQueue queue(20, 40);
    queue.Push("own line number 1", false);  // 18 bytes
    queue.Push("own line number 2", false);  // 36
    queue.Push("relay line", true);          // dropped
    queue.Push("own line 3", false);         // dropped: the queue is full
    // The notice takes 16 bytes with its line break, and 36 + 16 = 52 is over the limit of 40.
    EXPECT_FALSE(queue.Fits("dropped 2 lines"));
    // The notice at exit is the last line the reader gets, past the limit.
    queue.PushPastLimit("dropped " + std::to_string(queue.TakeDropped()) + " lines");
    EXPECT_EQ(queue.Dropped(), 0u);
    EXPECT_EQ(queue.Next(100), "own line number 1\nown line number 2\ndropped 2 lines\n");
    queue.Consumed(queue.Bytes());
    EXPECT_TRUE(queue.Fits("dropped 2 lines"));
    queue.Close();
    // Even a push past the limit does nothing once the queue is closed.
    queue.PushPastLimit("nowhere to write");
    EXPECT_TRUE(queue.Empty());
}

// Has nothing to do but must exist: a signal that is ignored would not interrupt a blocked write.
void Interrupt(int) {}

// A terminal nobody reads, with only the blocking description it was given
// (another user's, which cannot be opened anew): a write cut short by the
// timer, then the output left alone. Signals as signals.cpp sets them.
TEST(Output, ATerminalNobodyReadsNeverHoldsAFlush)
{
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(fcntl(terminal, F_GETFL) & O_NONBLOCK, 0);
    // The flags stay zero, so without SA_RESTART a write cut by the alarm returns instead of being
    // resumed.
    struct sigaction cut {};
    cut.sa_handler = Interrupt;
    sigemptyset(&cut.sa_mask);
    struct sigaction given {};
    ASSERT_EQ(sigaction(SIGALRM, &cut, &given), 0);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t mask;
    // While blocked, a late alarm stays pending and cannot cut short one of the test's own calls.
    sigprocmask(SIG_BLOCK, &alarm, &mask);

    Output output;
    output.fd = terminal;
    output.bounded = true;
    for (int i = 0; i < 2000; ++i) {
        output.queue.Push(std::string(99, 'x'), false);  // 200 KB: more than a terminal holds
    }
    const size_t queued = output.queue.Bytes();
    Millis now = 1000;
    // A restUntil of 0 means the output is not resting. Each round moves the test's time on by 10
    // ms until a flush sets it.
    for (int i = 0; i < 10 && output.restUntil == 0; ++i) {
        Flush(output, now += 10);
    }
    EXPECT_GT(output.restUntil, now) << "a write cut short";
    const size_t left = output.queue.Bytes();
    EXPECT_LT(left, queued) << "what fit was written";
    EXPECT_GT(left, 0u);
    // The rest ends at restUntil itself: one millisecond before, there is no descriptor to write
    // to, and at that time the terminal is back. WriteAgainAt gives the moment to try again.
    EXPECT_EQ(WriteTarget(output, output.restUntil - 1), -1);
    EXPECT_EQ(WriteAgainAt(output, output.restUntil - 1), output.restUntil);
    Flush(output, output.restUntil - 1);
    EXPECT_EQ(output.queue.Bytes(), left) << "left alone while it rests";
    EXPECT_EQ(WriteTarget(output, output.restUntil), terminal);
    char read[16] = {};
    // The first queued line has 99 x's, so these 16 bytes end before the line break, which a
    // terminal may turn into two characters.
    EXPECT_EQ(::read(master, read, sizeof read), static_cast<ssize_t>(sizeof read));
    EXPECT_EQ(std::string(read, sizeof read), std::string(sizeof read, 'x'));

    // The mask goes back before the old handler: an alarm still pending is then taken by
    // Interrupt, where the default action would end the process.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGALRM, &given, nullptr);
    close(master);
    close(terminal);
}

}  // namespace

