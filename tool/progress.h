// The progress line's count and its text: how much of the input has gone
// through, how fast, and how much of a file's total that is.
//
// It owns the count (Progress) and the line's words, and decides when the
// line changes; whether there is a line at all, where it goes and how it is
// cleared is the platform's (progress_begin, progress_show, progress_end in
// platform.h). It reads the clock once per step, and starts no thread or
// timer. The run sets a Progress up; the stream loop steps it.
#ifndef QUARNEL_TOOL_PROGRESS_H
#define QUARNEL_TOOL_PROGRESS_H

#include <stddef.h>

// A progress line shows once the run has gone on this long, and changes at
// most this often; the clock is read once per chunk, with no thread or timer.
const double kProgressAfter = 1.0;
const double kProgressEvery = 0.25;

struct Progress {
    double start;            // when the stream loop began
    double next;             // when the line may next be drawn
    unsigned long long done; // bytes read so far
    long long total;         // the input's size, or -1 when unknown
};

// Counts `bytes` more done and, when it is time, shows the line through
// progress_show: "12.5 MiB of 40.0 MiB (31%), 8.2 MiB/s", or without a total
// "12.5 MiB, 8.2 MiB/s".
void progress_step(Progress *p, size_t bytes);

#endif
