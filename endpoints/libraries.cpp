/*
 * Runs the library setup that main needs before it opens either endpoint.
 */
#include "endpoints/libraries.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#ifdef FEEDRELAY_REGISTER_FILTERS
#include <libavfilter/avfilter.h>
#endif
}

void InitLibraries()
{
    // Generations from libavformat 58 on register everything by themselves.
#if LIBAVFORMAT_VERSION_MAJOR < 58
    av_register_all();
#endif
#ifdef FEEDRELAY_REGISTER_FILTERS
    avfilter_register_all();
#endif
    avformat_network_init();
    // The success notices are logged at AV_LOG_FATAL, so they pass this threshold.
    av_log_set_level(AV_LOG_ERROR);
}
