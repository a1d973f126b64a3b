/*
 * Checks when a HealthJudge asks for a relay restart and how long a Backoff waits, with times
 * passed in as plain milliseconds so that nothing depends on a real clock. Start sets the time
 * base, OnMessage takes in the relay's messages and OnTick measures the silence; both return a
 * reason, or nothing while all is well. Once a reason is given the judge stays quiet until the
 * next Start, so a test that wants a second reason has to start again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "supervisor/backoff.h"
#include "supervisor/health.h"

namespace {

constexpr Millis kOpen = 20 * kSecond;
constexpr Millis kStall = 5 * kSecond;

Message Kind(MessageKind kind, int status = 0)
{
    Message message;
    message.kind = kind;
    message.status = status;
    return message;
}

const Message kWritten = Kind(MessageKind::kPacketWritten);
const Message kSink = Kind(MessageKind::kSinkOpened);

class Judge : public ::testing::Test {
protected:
    // Starts at 1000 and opens both ends at 2000.
    void Open()
    {
        // A failed ASSERT leaves only this helper, and the calling test runs on.
        judge.Start(1000);
        ASSERT_FALSE(judge.OnMessage(Kind(MessageKind::kSourceOpened), 1500));
        ASSERT_FALSE(judge.OnMessage(kSink, 2000));
        ASSERT_TRUE(judge.Opened());
    }

    HealthJudge judge{kOpen, kStall};
};

TEST_F(Judge, AStartFailureIsDueAtOnceAndOnlyOnce)
{
    judge.Start(0);
    Message failed = Kind(MessageKind::kStartFailed);
    failed.failure = StartFailure::kSinkIo;
    EXPECT_EQ(judge.OnMessage(failed, 10), RestartReason::kStartFailed);
    EXPECT_EQ(judge.OnMessage(failed, 20), std::nullopt);
    // Past the open limit, yet silent: the reason already given covers this start.
    EXPECT_EQ(judge.OnTick(kOpen + 100), std::nullopt);
}

TEST_F(Judge, AStartThatNeverCompletesTimesOut)
{
    judge.Start(1000);
    // A source alone is not an opening and does not move the deadline, which stays at 1000 + 20000
    // = 21000.
    EXPECT_FALSE(judge.OnMessage(Kind(MessageKind::kSourceOpened), 5000));
    EXPECT_EQ(judge.OnTick(1000 + kOpen - 1), std::nullopt);
    EXPECT_EQ(judge.OnTick(1000 + kOpen), RestartReason::kOpenTimeout);
}

TEST_F(Judge, NoPacketAfterTheOpeningIsAStall)
{
    Open();
    // The stall clock runs from the sink's opening at 2000, not from Start at 1000, so it is due
    // at 7000.
    EXPECT_EQ(judge.OnTick(2000 + kStall - 1), std::nullopt);
    EXPECT_EQ(judge.OnTick(2000 + kStall), RestartReason::kNoPackets);
}

TEST_F(Judge, PacketsKeepItHealthyPastTheOpenTimeout)
{
    Open();
    std::uint64_t written = 0;
    for (Millis t = 2040; t < 2000 + 3 * kOpen; t += 40) {
        ASSERT_EQ(judge.OnMessage(kWritten, t), std::nullopt) << t;
        ASSERT_EQ(judge.OnTick(t + 20), std::nullopt) << t;
        ++written;
    }
    EXPECT_EQ(judge.WrittenSinceStart(), written);
}

TEST_F(Judge, OnlyFailuresForTheStallTimeMeanTheServerIsGone)
{
    Open();
    judge.OnMessage(kWritten, 3000);
    // Failures from 3040 to 7960 leave the last success at 3000, which the tick at 8000 measures
    // from.
    for (Millis t = 3040; t < 3000 + kStall; t += 40) {
        ASSERT_EQ(judge.OnMessage(Kind(MessageKind::kPacketFailed, -5), t), std::nullopt) << t;
    }
    EXPECT_EQ(judge.OnMessage(Kind(MessageKind::kPacketFailed, -5), 3000 + kStall), std::nullopt)
        << "a line is not judged by the time it is read at";
    EXPECT_EQ(judge.OnTick(3000 + kStall), RestartReason::kWriteFailures);
    EXPECT_EQ(judge.LastFailedStatus(), -5);
}

TEST_F(Judge, ABrokenOrResetConnectionIsDueAtOnce)
{
    // Both rounds share one judge; Open() restarts it, or the second status would get no reason.
    for (const int status : {-32, -104}) {
        Open();
        judge.OnMessage(kWritten, 3000);
        EXPECT_EQ(judge.OnMessage(Kind(MessageKind::kPacketFailed, status), 3040), RestartReason::kConnectionLost)
            << status;
        EXPECT_EQ(judge.LastFailedStatus(), status);
    }
}

TEST_F(Judge, SkippedPacketsAreNeitherSuccessNorFailure)
{
    Open();
    judge.OnMessage(kWritten, 3000);
    for (Millis t = 3040; t < 3000 + kStall; t += 40) {
        ASSERT_EQ(judge.OnMessage(Kind(MessageKind::kPacketSkipped, -95), t), std::nullopt) << t;
    }
    // Skips do not renew the success at 3000, and without failures the reason is the lack of
    // packets.
    EXPECT_EQ(judge.OnTick(3000 + kStall), RestartReason::kNoPackets);
    EXPECT_EQ(judge.WrittenSinceStart(), 1u);
}

TEST_F(Judge, AHeaderRefusalHasItsOwnReason)
{
    judge.Start(0);
    Message failed = Kind(MessageKind::kStartFailed);
    failed.failure = StartFailure::kSinkHeader;
    EXPECT_EQ(judge.OnMessage(failed, 10), RestartReason::kHeaderRefused);
}

TEST_F(Judge, ABFrameCamerasFirstFailuresAmongSuccessesAreHealthy)
{
    Open();
    Millis t = 2000;
    for (int i = 0; i < 10; ++i) {
        // gtest evaluates t += 40 once per assertion, so t ends at 2800 with a success.
        ASSERT_EQ(judge.OnMessage(Kind(MessageKind::kPacketFailed, -22), t += 40), std::nullopt);
        ASSERT_EQ(judge.OnMessage(kWritten, t += 40), std::nullopt);
    }
    EXPECT_EQ(judge.OnTick(t + kStall - 1), std::nullopt);
}

TEST_F(Judge, AFreshStartForgetsTheOldRelay)
{
    Open();
    EXPECT_EQ(judge.OnTick(2000 + kStall), RestartReason::kNoPackets);
    judge.Start(100000);
    EXPECT_FALSE(judge.Opened());
    // Were the old opening still remembered, this tick would report a stall.
    EXPECT_EQ(judge.OnTick(100000 + kStall), std::nullopt);
    EXPECT_EQ(judge.OnTick(100000 + kOpen), RestartReason::kOpenTimeout);
}

// Next moves the backoff on, so a second call goes on where the first stopped.
std::vector<Millis> Waits(Backoff& backoff, int count)
{
    std::vector<Millis> waits;
    for (int i = 0; i < count; ++i) {
        waits.push_back(backoff.Next());
    }
    return waits;
}

TEST(BackoffTest, DoublesFromOneSecondUpToTheCap)
{
    Backoff backoff(5 * kSecond);
    EXPECT_EQ(Waits(backoff, 6), (std::vector<Millis>{1000, 2000, 4000, 5000, 5000, 5000}));
    Backoff longer(60 * kSecond);
    // 32000 doubled is 64000, which the cap cuts to 60000.
    EXPECT_EQ(Waits(longer, 8), (std::vector<Millis>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
}

TEST(BackoffTest, ResetStartsAgainAtOneSecond)
{
    Backoff backoff(5 * kSecond);
    Waits(backoff, 4);
    backoff.Reset();
    EXPECT_EQ(Waits(backoff, 3), (std::vector<Millis>{1000, 2000, 4000}));
}

// The cap also cuts the first wait, so even after Reset it is 500.
TEST(BackoffTest, ACapUnderOneSecondIsEveryWait)
{
    Backoff backoff(500);
    EXPECT_EQ(Waits(backoff, 3), (std::vector<Millis>{500, 500, 500}));
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), 500);
}

}  // namespace
