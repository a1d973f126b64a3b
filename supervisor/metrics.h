#pragma once

#include <cstdint>
#include <string>

#include "supervisor/health.h"

struct MetricsSnapshot {
    std::uint64_t written = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t restarts[kRestartReasons] = {};
    const char* state = "starting";  // starting, relaying, backing_off or stopped
    double secondsSinceSuccess = 0;
    double relayStartTime = 0;  // Unix time; 0 while no relay runs
    std::string label;          // NAME="VALUE" on every sample, or empty
};

// The Prometheus text exposition format.
std::string FormatMetrics(const MetricsSnapshot& snapshot);

// Writes a new file of its own beside path (mode 0644, whatever the umask)
// and renames it over path, so that a reader sees the old text or the new,
// never a part, and a link planted beside it is never followed. Returns 0 or
// an errno value.
int ReplaceFile(const std::string& path, const std::string& text);
