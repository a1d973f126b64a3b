#include <chrono>
#include <string>
#include <thread>

#include "app/endpoint_urls.h"
#include "app/relay_loop.h"
#include "endpoints/libraries.h"
#include "endpoints/sink.h"
#include "endpoints/source.h"

// Arguments and environment are ignored: the endpoints are built in.
int main()
{
    InitLibraries();

    const std::string sourceUrl = kSourceUrl;
    const std::string sinkUrl = kSinkUrl;

    int status = OpenInput(sourceUrl);
    // The sink is built from the source's streams, so it comes second.
    if (status >= 0) {
        status = OpenOutput(sinkUrl);
    }
    if (status < 0) {
        // The opening that failed has said why; nothing is retried.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(100));
        }
    }
    RunRelayLoop();
}
