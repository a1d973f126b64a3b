#include "transfer/read_packet.h"

#include "endpoints/contexts.h"

extern "C" {
#include <libavformat/avformat.h>
}

PacketHandle ReadPacket()
{
    // The library's allocator: the size of AVPacket is not part of its ABI.
    AVPacket* record = av_packet_alloc();
    if (record == nullptr) {
        return PacketHandle();
    }
    PacketHandle packet(record, PacketDeleter());

    if (av_read_frame(inputContext, packet.get()) < 0) {
        return PacketHandle();
    }
    return packet;
}
