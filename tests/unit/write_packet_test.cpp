#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "endpoints/sink.h"
#include "endpoints/source.h"
#include "test_support.h"
#include "transfer/read_packet.h"
#include "transfer/write_packet.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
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

class RelayedClipTest : public WritePacketTest, public ::testing::WithParamInterface<const char*> {};

// A clip relayed into a millisecond FLV sink: every packet arrives on the
// sink stream of its own index with its timestamps rescaled from its own
// stream's time base (90 kHz for both streams of the TS clip, 1/12800 and
// 1/44100 in the MP4 one).
TEST_P(RelayedClipTest, RelaysEveryPacketToItsStreamInTheSinkTimeBase)
{
    ASSERT_GE(OpenInput(MediaPath(GetParam())), 0);
    ASSERT_EQ(inputContext->nb_streams, 2u);
    // Container codec tags (TS's are refused by FLV) are cleared: an RTSP
    // source has none.
    for (unsigned int i = 0; i < inputContext->nb_streams; i++) {
        inputContext->streams[i]->codecpar->codec_tag = 0;
    }
    ASSERT_GE(OpenOutput(sinkPath), 0);

    std::vector<Stamp> expected[2];
    AVMediaType types[2];
    for (int k = 0; k < 2; k++) {
        types[k] = inputContext->streams[k]->codecpar->codec_type;
    }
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

    // FLV keeps no stream order: the file's streams are matched to the
    // source's by their type, whichever came first.
    ASSERT_GE(OpenInput(sinkPath), 0);
    std::vector<Stamp> got[2];
    for (PacketHandle packet = ReadPacket(); packet; packet = ReadPacket()) {
        ASSERT_LT(packet->stream_index, 2);
        const AVMediaType type = inputContext->streams[packet->stream_index]->codecpar->codec_type;
        const int k = type == types[0] ? 0 : 1;
        ASSERT_EQ(type, types[k]);
        got[k].push_back({k, packet->pts, packet->dts});
    }
    ASSERT_EQ(types[0], AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
    EXPECT_EQ(expected[0].size(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Clips, RelayedClipTest, ::testing::Values("video-audio.ts", "video-audio.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param).substr(std::string(p.param).find('.') + 1);
                         });

TEST(MediaClipsTest, TheMp4ClipsStreamsHaveTimeBasesOfTheirOwn)
{
    AVFormatContext* clip = nullptr;
    ASSERT_GE(avformat_open_input(&clip, MediaPath("video-audio.mp4").c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(clip->nb_streams, 2u);
    EXPECT_NE(av_cmp_q(clip->streams[0]->time_base, clip->streams[1]->time_base), 0);
    avformat_close_input(&clip);
}

// A camera's metadata track reaches the sink as a data stream of no known
// codec: its packets are refused, and only theirs. A text track, which FLV
// carries, and the video and audio are written as before.
TEST_F(WritePacketTest, PacketOfAStreamOfUnknownCodecIsRefusedAndNothingElse)
{
    ASSERT_GE(OpenInput(MediaPath("video-audio.mkv")), 0);
    AVStream* metadata = avformat_new_stream(inputContext, nullptr);
    AVStream* text = avformat_new_stream(inputContext, nullptr);
    ASSERT_NE(metadata, nullptr);
    ASSERT_NE(text, nullptr);
    metadata->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    metadata->codecpar->codec_id = AV_CODEC_ID_NONE;
    metadata->time_base = {1, 90000};
    text->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    text->codecpar->codec_id = AV_CODEC_ID_TEXT;
    text->time_base = {1, 1000};
    ASSERT_GE(OpenOutput(sinkPath), 0);
    ASSERT_EQ(outputContext->nb_streams, 4u);

    auto packetOf = [](int stream, int64_t stamp) {
        PacketHandle packet(av_packet_alloc(), PacketDeleter());
        EXPECT_GE(av_new_packet(packet.get(), 16), 0);
        std::memset(packet->data, 'x', 16);
        packet->stream_index = stream;
        packet->pts = packet->dts = stamp;
        return packet;
    };
    int written[4] = {0, 0, 0, 0};
    int refused = 0;
    int64_t stamp = 0;
    for (PacketHandle packet = ReadPacket(); packet; packet = ReadPacket()) {
        const int k = packet->stream_index;
        ASSERT_GE(WritePacket(packet), 0);
        ++written[k];
        if (k == 0 && written[0] % 10 == 0) {
            stamp += 400;
            PacketHandle data = packetOf(2, stamp * 90);
            EXPECT_EQ(WritePacket(data), AVERROR(ENOTSUP));
            EXPECT_EQ(data->pts, stamp * 90) << "a refused packet is left as it was";
            EXPECT_NE(data->buf, nullptr) << "a refused packet is not handed to the writer";
            ++refused;
            ASSERT_GE(WritePacket(packetOf(3, stamp)), 0) << "a text packet is written";
            ++written[3];
        }
    }
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(written[0], 50);
    EXPECT_EQ(outputContext->nb_streams, 4u) << "the stream stays in the sink";
    EXPECT_EQ(outputContext->streams[2]->codecpar->codec_type, AVMEDIA_TYPE_DATA);
    ASSERT_GE(av_write_trailer(outputContext), 0);
    ResetContexts();

    // Read back: video, audio and text, and nothing of the metadata stream.
    ASSERT_GE(OpenInput(sinkPath), 0);
    int got[4] = {0, 0, 0, 0};
    for (PacketHandle packet = ReadPacket(); packet; packet = ReadPacket()) {
        const AVMediaType type = inputContext->streams[packet->stream_index]->codecpar->codec_type;
        ASSERT_NE(type, AVMEDIA_TYPE_DATA) << "a metadata packet reached the sink";
        ++got[type == AVMEDIA_TYPE_VIDEO ? 0 : type == AVMEDIA_TYPE_AUDIO ? 1 : 3];
    }
    EXPECT_EQ(got[0], written[0]);
    EXPECT_EQ(got[1], written[1]);
    EXPECT_EQ(got[3], written[3]);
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
