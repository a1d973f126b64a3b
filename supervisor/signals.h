#pragma once

#include "supervisor/child_process.h"

// Sets up the signals the supervisor relies on, whatever it was started
// with: HUP, INT, QUIT and TERM end it in order and SIGCHLD tells it of the
// relay's end, all read from the returned signalfd (-1 on failure, with
// errno); PIPE, USR1 and USR2 are ignored, and ALRM is blocked, but for a
// write it cuts short. child gets what this process was given, but for
// SIGTERM, which must end the relay.
int SetUpSignals(ChildSignals& child);
