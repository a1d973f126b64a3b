#pragma once

#include <cstdint>
#include <string>

#include "supervisor/health.h"

struct MetricsSnapshot {
    std::uint64_t written = 0;
    std::uint64_t failed = 0;
    std::uint64_t restarts[kRestartReasons] = {};
    const char* state = "starting";  // starting, relaying or backing_off
    double secondsSinceSuccess = 0;
    double relayStartTime = 0;  // Unix time; 0 while no relay runs
};

// The Prometheus text exposition format.
std::string FormatMetrics(const MetricsSnapshot& snapshot);

// Writes beside path and renames over it, so that a reader sees the old
// text or the new, never a part. Returns 0 or an errno value.
int ReplaceFile(const std::string& path, const std::string& text);
