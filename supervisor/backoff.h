#pragma once

#include "supervisor/clock.h"

// Waits between restarts: 1 s, doubling up to a cap. A short cap keeps the
// feed's gap short once a rebooted camera is back.
class Backoff {
public:
    explicit Backoff(Millis cap);

    // The wait before the next start; each call doubles the one after.
    Millis Next();
    void Reset();

private:
    Millis cap_;
    Millis next_;
};
