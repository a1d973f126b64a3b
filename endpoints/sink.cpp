#include "endpoints/sink.h"

#include "endpoints/contexts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace {

// Logs the message and takes the half-made sink apart, closing its byte I/O
// if it was opened. Only the first message ends its line: whatever is logged
// after one of the other three continues on it. The messages stay exactly as
// they are, line ends and spelling included: scripts that watch the log
// match them.
int FailOutput(const char* message, int status)
{
    av_log(nullptr, AV_LOG_ERROR, "%s", message);
    if (outputContext != nullptr) {
        avio_closep(&outputContext->pb);
        avformat_free_context(outputContext);
        outputContext = nullptr;
    }
    return status;
}

}  // namespace

int OpenOutput(std::string url)
{
    int status = avformat_alloc_output_context2(&outputContext, nullptr, "flv", url.c_str());
    if (status < 0) {
        return FailOutput("open output context failed\n", status);
    }

    // Read and write, whatever the muxer's no-file flag says.
    status = avio_open2(&outputContext->pb, url.c_str(), AVIO_FLAG_READ_WRITE, nullptr, nullptr);
    if (status < 0) {
        return FailOutput("open avio failed", status);
    }

    for (unsigned int i = 0; i < inputContext->nb_streams; i++) {
        AVStream* stream = avformat_new_stream(outputContext, nullptr);
        if (stream == nullptr) {
            return FailOutput("copy coddec context failed", AVERROR(ENOMEM));
        }
        // Codec settings and extradata go over unchanged; nothing of the
        // sink stream is set by hand afterwards.
        status = avcodec_parameters_copy(stream->codecpar, inputContext->streams[i]->codecpar);
        if (status < 0) {
            return FailOutput("copy coddec context failed", status);
        }
    }

    status = avformat_write_header(outputContext, nullptr);
    if (status < 0) {
        return FailOutput("format write header failed", status);
    }

    av_log(nullptr, AV_LOG_FATAL, " Open output file success %s\n", url.c_str());
    return status;
}
