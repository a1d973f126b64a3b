#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "endpoints/contexts.h"

extern "C" {
#include <libavformat/avformat.h>
}

// The clips that tests/support/make_media.sh encodes before the tests run.
inline std::string MediaPath(const std::string& name)
{
    const char* dir = std::getenv("FEEDRELAY_TEST_MEDIA");
    return std::string(dir != nullptr ? dir : "media") + "/" + name;
}

// A scratch path for a sink file, removed by the fixture.
inline std::string ScratchPath(const std::string& name)
{
    return ::testing::TempDir() + "feedrelay-" + name;
}

// Closes what a test left in the two process-wide contexts, so the next
// test starts from the program's initial state.
inline void ResetContexts()
{
    if (outputContext != nullptr) {
        avio_closep(&outputContext->pb);
        avformat_free_context(outputContext);
        outputContext = nullptr;
    }
    avformat_close_input(&inputContext);
}

class ContextsTest : public ::testing::Test {
protected:
    void TearDown() override { ResetContexts(); }
};

// What the media library's default log handler printed during the call.
template <typename Call>
std::string StderrOf(Call&& call)
{
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
}
