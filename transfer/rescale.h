#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/rational.h>
}

// Converts pts, dts and a positive duration from one time base to another,
// rounding to the nearest value, halves away from zero. Unset timestamps
// and durations of zero or below stay as they are; nothing else changes.
void RescalePacketTimestamps(AVPacket* packet, AVRational from, AVRational to);
