#pragma once

#include <cstdint>

#include "supervisor/clock.h"
#include "supervisor/output_queue.h"

// The supervisor's stdout or stderr, written without ever waiting: a pipe or
// a terminal is opened anew, non-blocking, as a file description of its own
// (the one it was given is shared with others and stays as it is); a
// socket, the journal's, is sent to with MSG_DONTWAIT.
struct Output {
    Output() : queue(256 * 1024, 512 * 1024) {}

    int fd = -1;
    bool socket = false;
    bool pipe = false;  // writes of at most PIPE_BUF, whole lines, stay whole
    OutputQueue queue;
    Millis dropsReportedAt = 0;
};

// Sets output up for the descriptor given (1 or 2).
void OpenOutput(int given, Output& output);

// True when both descriptors lead to one file, pipe or socket: their lines
// then go through one queue, so that none is cut into by the other.
bool SameTarget(int a, int b);

// Writes what waits, as much as the reader takes now, in whole lines where
// it can.
void Flush(Output& output);
