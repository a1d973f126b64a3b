#pragma once

#include <cstdint>

// Milliseconds on the monotonic clock: every decision is made in these.
using Millis = std::int64_t;

constexpr Millis kSecond = 1000;
