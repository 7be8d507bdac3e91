// The stream loop: the input through the cipher to the output, chunk by
// chunk, on the run's own thread or, for a long input, with a pool of worker
// threads, always with the same bytes out.
//
// It owns the chunk buffers (wiped before they are released), the ring of
// chunks with its reader and workers (every thread joined before it returns,
// but a reader that a failed run leaves in a read of a pipe, a socket or a
// terminal, which the process's exit ends: its input must then stay open, and
// its chunk holds only what that read brings), the moment a
// -o file on disk is emptied, and the read, write and "out of memory"
// failures it reports (messages.h). It takes a context, two streams, a
// direction, a worker count and the progress to step, and knows nothing of
// options, passwords or file names; it never closes a stream.
#ifndef QUARNEL_TOOL_STREAM_H
#define QUARNEL_TOOL_STREAM_H

#include <stddef.h>
#include <stdio.h>

struct BlowfishContext;
struct Progress;

// Bytes moved through the cipher per call; a multiple of the block size.
const size_t kChunk = 64 * 1024;

// Workers at most, for -j; beyond this many, more only take memory.
const unsigned kMostWorkers = 64;

// The run's output. A file on disk named by -o still holds what it held before
// the run until the stream loop empties it, just before its first write: a
// run that stops before it writes (a refused password, a failing option, an
// input that cannot be read) leaves it as it was.
struct Output {
    FILE *stream;
    bool to_empty;  // a file on disk not yet emptied
};

// Pushes `in` through the cipher to `out` in whole chunks. A short last block
// is zero-padded when enciphering; when deciphering it cannot be cipher text,
// so the whole blocks before it are written and the run fails. The output is
// made ready (output_ready) after the first read that returns data or the end
// of input, and never when that read fails. Returns the exit status; every
// failure has been reported. `progress`, when not null, is stepped once per
// chunk (when it is read; with workers, when it is written). With `workers`
// above 1, an input longer than a few chunks goes on through that many worker
// threads (stream_in_pool), with the very same output; with 1 no thread is
// started.
int transform_stream(const BlowfishContext *context, FILE *in, Output *out, int encrypt,
                     Progress *progress = NULL, unsigned workers = 1);

#endif
