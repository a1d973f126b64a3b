// Source and sink openings against real peers: nothing listens on the
// loopback of the private network namespace these tests run in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "endpoints/sink.h"
#include "endpoints/source.h"
#include "test_support.h"

namespace {

// Nothing answers at either address, so both openings fail without a camera or server. The RTSP
// one names no port and falls back on the protocol's default, 554.
const std::string kUnreachableSource = "rtsp://127.0.0.1/live?channel=1&stream=0";
const std::string kUnservedSink = "rtmp://127.0.0.1:1935/live/stream10";

// Steps one character past each hit, not past the whole match, so overlapping hits count too: "aa"
// is found twice in "aaa".
int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class OpenInputTest : public ContextsTest {};

TEST_F(OpenInputTest, UnreachableSourceLogsOnceAndLeavesNoContext)
{
    // Starts at a value that would fail the check below, so the test passes only if the lambda
    // stores OpenInput's result through its reference capture.
    int status = 0;
    const std::string log = StderrOf([&] { status = OpenInput(kUnreachableSource); });
    EXPECT_LT(status, 0);
    EXPECT_EQ(inputContext, nullptr);
    EXPECT_EQ(Count(log, "Input file open input failed\n"), 1) << log;
    // The offset is unsigned: a log shorter than the message would wrap it, and substr would throw
    // instead of comparing.
    EXPECT_EQ(log.substr(log.size() - std::strlen("Input file open input failed\n")),
              "Input file open input failed\n")
        << "our message comes after the library's own";
}

TEST_F(OpenInputTest, LocalFileOpensWithTheNoticeShowingTheUrlAsPassed)
{
    const std::string url = MediaPath("video-audio.mkv");
    int status = -1;
    const std::string log = StderrOf([&] { status = OpenInput(url); });
    EXPECT_GE(status, 0);
    ASSERT_NE(inputContext, nullptr);
    EXPECT_EQ(inputContext->nb_streams, 2u);
    // Compares the whole log, so an extra line from the library fails this as well as a changed
    // notice.
    EXPECT_EQ(log, "Open input file  " + url + " success\n");
}

class OpenOutputTest : public ContextsTest {
protected:
    // Runs in place of the inherited TearDown, so it resets the contexts itself, before the file
    // is removed. The result of remove is ignored because the test with the RTMP sink writes no
    // such file.
    void TearDown() override
    {
        ResetContexts();
        std::remove(ScratchPath("sink.flv").c_str());
    }
};

TEST_F(OpenOutputTest, NoRtmpServerLogsOpenAvioFailedAndFreesTheSink)
{
    ASSERT_GE(OpenInput(MediaPath("video-audio.mkv")), 0);
    int status = 0;
    const std::string log = StderrOf([&] { status = OpenOutput(kUnservedSink); });
    EXPECT_LT(status, 0);
    EXPECT_EQ(outputContext, nullptr);
    EXPECT_NE(inputContext, nullptr) << "the opened source stays open";
    // No line break: the next log output continues on this line.
    EXPECT_EQ(log.substr(log.size() - std::strlen("open avio failed")), "open avio failed") << log;
    EXPECT_EQ(Count(log, "open avio failed"), 1);
}

// A scratch file can be opened, unlike the unserved RTMP address, so this failure comes one step
// later, when the muxer is handed a stream it refuses.
TEST_F(OpenOutputTest, StreamFlvCannotCarryFailsAtTheHeaderAndFreesTheSink)
{
    ASSERT_GE(OpenInput(MediaPath("video-opus.mkv")), 0);
    int status = 0;
    const std::string log = StderrOf([&] { status = OpenOutput(ScratchPath("sink.flv")); });
    EXPECT_LT(status, 0);
    EXPECT_EQ(outputContext, nullptr);
    EXPECT_EQ(log.substr(log.size() - std::strlen("format write header failed")),
              "format write header failed")
        << log;
}

class SinkMirrorsSourceTest : public OpenOutputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SinkMirrorsSourceTest, OneSinkStreamPerSourceStreamInOrderWithItsSettings)
{
    ASSERT_GE(OpenInput(MediaPath(GetParam())), 0);
    const std::string url = ScratchPath("sink.flv");
    int status = -1;
    const std::string log = StderrOf([&] { status = OpenOutput(url); });
    ASSERT_GE(status, 0) << log;
    EXPECT_EQ(log, " Open output file success " + url + "\n");
    ASSERT_NE(outputContext, nullptr);
    // The loop indexes both contexts by the source's count, so a differing count has to stop the
    // test first.
    ASSERT_EQ(outputContext->nb_streams, inputContext->nb_streams);
    for (unsigned int i = 0; i < inputContext->nb_streams; i++) {
        const AVCodecParameters* in = inputContext->streams[i]->codecpar;
        const AVCodecParameters* out = outputContext->streams[i]->codecpar;
        EXPECT_EQ(out->codec_type, in->codec_type) << "stream " << i;
        EXPECT_EQ(out->codec_id, in->codec_id) << "stream " << i;
        ASSERT_EQ(out->extradata_size, in->extradata_size) << "stream " << i;
        // Without extradata the two checks below would prove nothing about copying.
        ASSERT_GT(in->extradata_size, 0);
        EXPECT_NE(out->extradata, in->extradata) << "the sink has a copy of its own";
        EXPECT_EQ(std::memcmp(out->extradata, in->extradata, static_cast<size_t>(in->extradata_size)), 0);
        // FLV counts in milliseconds; the muxer fixed that at the header.
        EXPECT_EQ(outputContext->streams[i]->time_base.den, 1000);
    }
}

// Both stream orders are run, so a sink that assumed video comes first would fail on the second
// file.
INSTANTIATE_TEST_SUITE_P(StreamOrders, SinkMirrorsSourceTest,
                         ::testing::Values("video-audio.mkv", "audio-video.mkv"));

}  // namespace
