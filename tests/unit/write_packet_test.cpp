#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "endpoints/sink.h"
#include "endpoints/source.h"
#include "test_support.h"
#include "transfer/read_packet.h"
#include "transfer/write_packet.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace {

struct Stamp {
    int stream;
    int64_t pts;
    int64_t dts;
    bool operator==(const Stamp& o) const { return stream == o.stream && pts == o.pts && dts == o.dts; }
};

std::ostream& operator<<(std::ostream& os, const Stamp& s)
{
    return os << "{" << s.stream << ", " << s.pts << ", " << s.dts << "}";
}

class WritePacketTest : public ContextsTest {
protected:
    void TearDown() override
    {
        ResetContexts();
        std::remove(sinkPath.c_str());
    }
    const std::string sinkPath = ScratchPath("relayed.flv");
};

// A 90 kHz MPEG-TS clip relayed into a millisecond FLV sink: every packet
// arrives on the sink stream of its own index with its timestamps rescaled.
TEST_F(WritePacketTest, RelaysEveryPacketToItsStreamInTheSinkTimeBase)
{
    ASSERT_GE(OpenInput(MediaPath("video-audio.ts")), 0);
    ASSERT_EQ(inputContext->streams[0]->time_base.den, 90000);
    // TS numbers its codecs in codec tags that FLV refuses; an RTSP source,
    // like this one now, has none.
    for (unsigned int i = 0; i < inputContext->nb_streams; i++) {
        inputContext->streams[i]->codecpar->codec_tag = 0;
    }
    ASSERT_GE(OpenOutput(sinkPath), 0);

    std::vector<Stamp> expected[2];
    for (PacketHandle packet = ReadPacket(); packet; packet = ReadPacket()) {
        const int k = packet->stream_index;
        const AVRational from = inputContext->streams[k]->time_base;
        const AVRational to = outputContext->streams[k]->time_base;
        expected[k].push_back({k, av_rescale_q(packet->pts, from, to), av_rescale_q(packet->dts, from, to)});
        ASSERT_GE(WritePacket(packet), 0);
        EXPECT_EQ(packet.use_count(), 1) << "the writer keeps no reference";
        EXPECT_EQ(packet->buf, nullptr) << "the writer took the payload over";
    }
    // The program never ends the sink; the test does, to read it back.
    ASSERT_GE(av_write_trailer(outputContext), 0);
    ResetContexts();

    ASSERT_GE(OpenInput(sinkPath), 0);
    std::vector<Stamp> got[2];
    for (PacketHandle packet = ReadPacket(); packet; packet = ReadPacket()) {
        const int k = packet->stream_index;
        ASSERT_LT(k, 2);
        got[k].push_back({k, packet->pts, packet->dts});
    }
    ASSERT_EQ(inputContext->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
    EXPECT_EQ(expected[0].size(), 50u);
}

TEST_F(WritePacketTest, PacketOfAStreamTheSinkLacksIsRejectedUntouched)
{
    ASSERT_GE(OpenInput(MediaPath("video-audio.mkv")), 0);
    ASSERT_GE(OpenOutput(sinkPath), 0);
    for (int index : {2, 3, 1000, -1}) {
        PacketHandle packet(av_packet_alloc(), PacketDeleter());
        packet->stream_index = index;
        packet->pts = packet->dts = 9000;
        EXPECT_EQ(WritePacket(packet), AVERROR(EINVAL)) << "stream index " << index;
        EXPECT_EQ(packet->pts, 9000);
    }
}

}  // namespace
