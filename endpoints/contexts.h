#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// The two process-wide container contexts. Once opened they live as long
// as the process: nothing closes them on the relaying path.
extern AVFormatContext* inputContext;
extern AVFormatContext* outputContext;
