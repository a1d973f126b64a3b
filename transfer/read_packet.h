#pragma once

#include "transfer/packet_handle.h"

// Reads the next packet of inputContext into a fresh record. Returns an
// empty handle when the read fails; the failure is not reported.
PacketHandle ReadPacket();
