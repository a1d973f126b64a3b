#pragma once

#include "transfer/packet_handle.h"

// Writes the packet to sink stream k, k being its source stream index, with
// its timestamps moved into that stream's time base. Returns the status of
// the interleaved write, AVERROR(EINVAL) for a stream the sink lacks, or
// AVERROR(ENOTSUP) for a stream whose codec is unknown (it stays in the sink;
// only its packets are not written).
// Taken by value: the call holds its own reference until it returns.
int WritePacket(PacketHandle packet);
