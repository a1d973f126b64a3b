#include "transfer/write_packet.h"

#include "endpoints/contexts.h"
#include "transfer/rescale.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

int WritePacket(PacketHandle packet)
{
    const int k = packet->stream_index;
    // A stream the source added after the sink was opened has no sink stream.
    if (k < 0 || static_cast<unsigned int>(k) >= outputContext->nb_streams) {
        return AVERROR(EINVAL);
    }
    // FLV's writer would send a packet of unknown codec (a camera's metadata
    // track, say) as a script tag that RTMP servers cannot parse; they drop
    // the whole publishing session at it, and the video and audio with it.
    if (outputContext->streams[k]->codecpar->codec_id == AV_CODEC_ID_NONE) {
        return AVERROR(ENOTSUP);
    }

    RescalePacketTimestamps(packet.get(), inputContext->streams[k]->time_base,
                            outputContext->streams[k]->time_base);
    // The writer takes the payload reference; the record stays with the handle.
    return av_interleaved_write_frame(outputContext, packet.get());
}
