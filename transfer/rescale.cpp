#include "transfer/rescale.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

void RescalePacketTimestamps(AVPacket* packet, AVRational from, AVRational to)
{
    if (packet->pts != AV_NOPTS_VALUE) {
        packet->pts = av_rescale_q(packet->pts, from, to);
    }
    if (packet->dts != AV_NOPTS_VALUE) {
        packet->dts = av_rescale_q(packet->dts, from, to);
    }
    if (packet->duration > 0) {
        packet->duration = av_rescale_q(packet->duration, from, to);
    }
}
