#pragma once

// The build bakes the camera's address in; CMake accepts only a dotted-quad
// IPv4 address for it.
#ifndef FEEDRELAY_SOURCE_HOST
#define FEEDRELAY_SOURCE_HOST "127.0.0.1"
#endif

inline constexpr const char kSourceUrl[] = "rtsp://" FEEDRELAY_SOURCE_HOST "/live?channel=1&stream=0";
inline constexpr const char kSinkUrl[] = "rtmp://127.0.0.1:1935/live/stream10";
