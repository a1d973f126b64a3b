#include "endpoints/source.h"

#include "endpoints/contexts.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

int OpenInput(std::string url)
{
    // If this yields null the open call allocates a context of its own.
    inputContext = avformat_alloc_context();

    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    int status = avformat_open_input(&inputContext, url.c_str(), nullptr, &options);
    // The open call leaves the entries it did not use in the dictionary.
    av_dict_free(&options);
    if (status < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Input file open input failed\n");
        return status;
    }

    status = avformat_find_stream_info(inputContext, nullptr);
    if (status < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Find input file stream inform failed\n");
    } else {
        av_log(nullptr, AV_LOG_FATAL, "Open input file  %s success\n", url.c_str());
    }
    return status;
}
