#pragma once

#include <string>

#include "supervisor/child_process.h"
#include "supervisor/supervision.h"

// Gathers what happens (the relay's lines and end, signals, the clock),
// hands each to supervision and does what it answers, until it is done.
// Its own output never makes it wait. Returns the exit status.
int RunEventLoop(Supervision& supervision, const std::string& relay, const std::string& metrics, int signals,
                 const ChildSignals& childSignals);
