#pragma once

#include <cstdint>

#include "supervisor/clock.h"
#include "supervisor/output_queue.h"

// The supervisor's stdout or stderr, written without ever waiting: a pipe or
// a terminal is opened anew, non-blocking, as a file description of its own
// (the one it was given is shared with others and stays as it is); a
// socket, the journal's, is sent to with MSG_DONTWAIT. One that cannot be
// opened anew (another user's terminal or pipe) keeps the description it
// was given, which may block: each write to it is cut short by a timer,
// and after a write cut short it is left alone for a while.
struct Output {
    Output() : queue(256 * 1024, 512 * 1024) {}

    int fd = -1;
    bool socket = false;
    bool pipe = false;     // writes of at most PIPE_BUF, whole lines, stay whole
    bool bounded = false;  // writes may block: each is cut short in time
    Millis restUntil = 0;  // a bounded write was cut short: nothing written until then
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
void Flush(Output& output, Millis now);

// The descriptor to poll for room to write, or -1: nothing waits, or the
// output rests.
int WriteTarget(const Output& output, Millis now);

// When a resting output with lines waiting is to be written to again, or
// never (INT64_MAX).
Millis WriteAgainAt(const Output& output, Millis now);
