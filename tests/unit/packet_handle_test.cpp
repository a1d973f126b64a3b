#include <gtest/gtest.h>
#include <malloc.h>

#include "endpoints/source.h"
#include "test_support.h"
#include "transfer/packet_handle.h"
#include "transfer/read_packet.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/mem.h>
}

namespace {

// A payload whose release is counted: it is released only when the packet
// record holding it is freed.
AVPacket* PacketWithCountedPayload(int* released)
{
    static auto release = [](void* opaque, uint8_t* data) {
        ++*static_cast<int*>(opaque);
        av_free(data);
    };
    auto* data = static_cast<uint8_t*>(av_mallocz(64 + AV_INPUT_BUFFER_PADDING_SIZE));
    AVPacket* packet = av_packet_alloc();
    packet->buf = av_buffer_create(data, 64, release, released, 0);
    packet->data = data;
    packet->size = 64;
    return packet;
}

TEST(PacketHandleTest, CopiedHandleFreesRecordOnceAfterTheLastCopy)
{
    int released = 0;
    PacketHandle first(PacketWithCountedPayload(&released), PacketDeleter());
    PacketHandle second = first;
    EXPECT_EQ(first.use_count(), 2);

    first.reset();
    EXPECT_EQ(released, 0) << "freed while a copy still refers to it";
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(second->size, 64);

    second.reset();
    EXPECT_EQ(released, 1);
}

TEST(PacketHandleTest, RecordWhosePayloadWasTakenOverIsStillFreed)
{
    int released = 0;
    PacketHandle handle(PacketWithCountedPayload(&released), PacketDeleter());
    AVPacket* taker = av_packet_alloc();
    av_packet_move_ref(taker, handle.get());  // as the interleaving writer does

    handle.reset();
    EXPECT_EQ(released, 0) << "the payload belongs to the taker now";
    av_packet_free(&taker);
    EXPECT_EQ(released, 1);
}

class ReadPacketTest : public ContextsTest {};

TEST_F(ReadPacketTest, DeliversEveryPacketThenEmptyHandlesWithoutLeaking)
{
    ASSERT_GE(OpenInput(MediaPath("video-audio.mkv")), 0);
    int perStream[2] = {0, 0};
    for (PacketHandle packet = ReadPacket(); packet; packet = ReadPacket()) {
        ASSERT_GE(packet->stream_index, 0);
        ASSERT_LT(packet->stream_index, 2);
        EXPECT_GT(packet->size, 0);
        EXPECT_EQ(packet.use_count(), 1);
        ++perStream[packet->stream_index];
    }
    // 2 s of 25 fps video and of 44.1 kHz AAC, including what the probe read ahead.
    EXPECT_EQ(perStream[0], 50);
    EXPECT_GE(perStream[1], 86);

    // At the end every read fails: each must free the record it allocated.
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 20000; i++) {
        ASSERT_FALSE(ReadPacket());
    }
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 64 * 1024) << "heap grew by " << (after - before) << " bytes";
}

}  // namespace
