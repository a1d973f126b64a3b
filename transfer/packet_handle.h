#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
}

// Frees a packet record, and whatever payload reference it still holds,
// when the last handle to it goes.
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Shared ownership of one packet record; empty when a read failed.
using PacketHandle = std::shared_ptr<AVPacket>;
