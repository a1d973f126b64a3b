/*
 * Yields waits that double up to the cap: for 5000 they run 1000, 2000, 4000, 5000, 5000.
 */
#include "supervisor/backoff.h"

#include <algorithm>

namespace {
constexpr Millis kFirstWait = kSecond;
}

Backoff::Backoff(Millis cap) : cap_(cap), next_(std::min(kFirstWait, cap)) {}

Millis Backoff::Next()
{
    const Millis wait = next_;
    next_ = std::min(next_ * 2, cap_);
    return wait;
}

void Backoff::Reset()
{
    next_ = std::min(kFirstWait, cap_);
}
