// The stream loop (stream.h): the chunk loop, and the ring of chunks with
// its reader and workers.
#include "stream.h"

#include "blowfish.h"
#include "messages.h"
#include "platform.h"
#include "progress.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Called once the run is about to write: the password is taken, every check
// has passed and the first read of the input has returned data or its end.
// Empties the file if it is still to be emptied. Returns 0, or the exit status
// with the failure reported.
int output_ready(Output *out)
{
    if (!out->to_empty)
        return 0;
    out->to_empty = false;
    // A file already empty (a new one) is left alone: on ext4 a truncation
    // to 0 makes the close write the whole new file out before it returns.
    if (file_size(fileno(out->stream)) != 0 && !empty_file(fileno(out->stream)))
        return fail_errno("write error", errno);
    return 0;
}

// Chunks read, transformed and written one by one before any worker starts:
// an input that ends within them is through sooner than threads would start.
const unsigned kChunksBeforeWorkers = 4;

// Chunks in flight per worker: one it transforms and one waiting for it, so a
// worker seldom waits for the reader. Two more: the one being read and the
// one being written.
const unsigned kChunksPerWorker = 2;

// What one read of a chunk gave. `take` is the bytes to transform: all that
// was read, less a partial last block when it cannot be cipher text (when
// deciphering) or the read failed after it.
struct ChunkRead {
    size_t got;
    size_t take;
    int error;  // errno of a read error, else 0
};

// fread returns a short count only at end of input or on an error.
ChunkRead read_chunk(FILE *in, unsigned char *chunk, int encrypt)
{
    const size_t got = fread(chunk, 1, kChunk, in);
    const int read_error = ferror(in) ? (errno ? errno : EIO) : 0;
    const size_t partial = got % BF_BLOCK;
    const size_t take = (partial != 0 && (read_error || !encrypt)) ? got - partial : got;
    return {got, take, read_error};
}

// Writes the transformed `take` bytes of `chunk`, a short last block padded.
int write_chunk(Output *out, const unsigned char *chunk, size_t take)
{
    const size_t rounded = (take + BF_BLOCK - 1) & ~size_t(BF_BLOCK - 1);
    if (write_bytes(chunk, rounded, out->stream) != rounded)
        return fail_errno("write error", errno);
    return 0;
}

// How a read ends the run, once everything before it is written: a read
// error, stray bytes when deciphering, or nothing (0).
int end_status(const ChunkRead &r)
{
    if (r.error)
        return fail_errno("read error", r.error);
    if (r.take != r.got)
        return fail("input is not a whole number of 8-byte blocks");
    return 0;
}

// One chunk of the pool's ring. Under the pool's lock: `done`. The data,
// `got` and `take` belong to whoever the chunk's place in the sequence gives
// them to: the reader until it is published, then one worker, then the
// writing thread once it is done.
struct Slot {
    unsigned char *data;  // kChunk bytes
    size_t got;           // bytes read, for progress once it is written
    size_t take;
    bool done;  // transformed
    bool ok;    // the buffer routine did its work
};

// The reader, the workers and the writing thread share this. Chunks are
// numbered in input order; chunk n is in slot n % count. Under `lock`: the
// three counters, every `done`, `last`, `ended` and `stop`.
struct Pool {
    const BlowfishContext *context;
    int encrypt;
    FILE *in;
    Slot *slots;
    unsigned count;
    Lock *lock;
    Condition *work;     // a worker may take a chunk, or stop
    Condition *room;     // the reader may read into a slot, or stop
    Condition *written;  // the next chunk to write is done, or the input ended
    unsigned long long read;    // chunks read and published for the workers
    unsigned long long taken;   // chunks a worker has taken
    unsigned long long writes;  // chunks written
    ChunkRead last;             // the reader's last read, once `ended`
    bool ended;                 // the reader has met the end, a read error or stray bytes
    bool stop;                  // every thread stops
    bool reading;               // the reader is in a read, which may wait on its input
    bool input_waits;           // a read of `in` may wait for ever (may_wait); set before any thread
};

// The reader: reads each chunk into the next free slot and publishes it,
// until the input ends (a short read or an error) or it is told to stop. It
// waits for room until half the ring is free, so the writer wakes it once
// per half a ring rather than once per chunk.
void read_ahead(void *argument)
{
    Pool *pool = static_cast<Pool *>(argument);
    lock_take(pool->lock);
    for (;;) {
        if (pool->read - pool->writes == pool->count)
            while (!pool->stop && pool->read - pool->writes > pool->count / 2)
                condition_wait(pool->room, pool->lock);
        if (pool->stop)
            break;
        Slot *slot = &pool->slots[pool->read % pool->count];
        pool->reading = true;
        lock_give(pool->lock);
        // A read that may wait for ever is left to the process's exit when
        // the run fails, and its slot with it: wiped first, the slot holds
        // nothing of the chunk written from it a ring before (plain text,
        // when deciphering), only what this read brings.
        if (pool->input_waits)
            bf_wipe(slot->data, kChunk);
        const ChunkRead r = read_chunk(pool->in, slot->data, pool->encrypt);
        lock_take(pool->lock);
        pool->reading = false;
        if (r.take != 0 && !pool->stop) {
            slot->got = r.got;
            slot->take = r.take;
            slot->done = false;
            ++pool->read;
            condition_wake_one(pool->work);
        }
        if (r.got < kChunk) {
            pool->last = r;
            pool->ended = true;
            condition_wake_one(pool->written);
            break;
        }
    }
    lock_give(pool->lock);
}

// A worker: takes the chunks in order, transforms each in place, until told
// to stop. It wakes the writing thread only with the chunk that thread waits
// for.
void work(void *argument)
{
    Pool *pool = static_cast<Pool *>(argument);
    lock_take(pool->lock);
    for (;;) {
        while (!pool->stop && pool->taken == pool->read)
            condition_wait(pool->work, pool->lock);
        if (pool->stop)
            break;
        const unsigned long long n = pool->taken++;
        Slot *slot = &pool->slots[n % pool->count];
        lock_give(pool->lock);
        slot->ok = Blowfish_cipher_data(pool->context, slot->data, slot->data, uint32_t(slot->take),
                                        pool->encrypt) != NULL;
        lock_take(pool->lock);
        slot->done = true;
        if (n == pool->writes)
            condition_wake_one(pool->written);
    }
    lock_give(pool->lock);
}

// Wipes every chunk buffer of the ring but the one of slot `except`, if any.
void wipe_chunks(Pool *pool, unsigned except = ~0u)
{
    for (unsigned i = 0; i < pool->count; ++i)
        if (pool->slots[i].data != NULL && i != except)
            bf_wipe(pool->slots[i].data, kChunk);
}

// Releases what make_pool made; every chunk buffer is wiped first.
void free_pool(Pool *pool)
{
    wipe_chunks(pool);
    for (unsigned i = 0; i < pool->count; ++i)
        free(pool->slots[i].data);
    if (pool->lock != NULL)
        lock_destroy(pool->lock);
    Condition *conditions[] = {pool->work, pool->room, pool->written};
    for (Condition *c : conditions)
        if (c != NULL)
            condition_destroy(c);
    bf_wipe(pool, sizeof *pool + pool->count * sizeof *pool->slots);
    free(pool);
}

// The pool with its ring (in the same block, so that a reader left in a read
// when the run fails still has both), the lock and the conditions for
// `workers` workers; null, with everything released, when memory runs out.
Pool *make_pool(const BlowfishContext *context, FILE *in, int encrypt, unsigned workers)
{
    const unsigned count = kChunksPerWorker * workers + 2;
    Pool *pool = static_cast<Pool *>(calloc(1, sizeof(Pool) + count * sizeof(Slot)));
    if (pool == NULL)
        return NULL;
    pool->context = context;
    pool->in = in;
    pool->encrypt = encrypt;
    pool->slots = reinterpret_cast<Slot *>(pool + 1);
    pool->count = count;
    bool made = true;
    for (unsigned i = 0; i < count && made; ++i)
        made = (pool->slots[i].data = static_cast<unsigned char *>(malloc(kChunk))) != NULL;
    made = made && (pool->lock = lock_create()) != NULL && (pool->work = condition_create()) != NULL &&
           (pool->room = condition_create()) != NULL && (pool->written = condition_create()) != NULL;
    if (!made) {
        free_pool(pool);
        return NULL;
    }
    return pool;
}

// The rest of the input through `workers` threads, once the output is ready
// (output_ready): a reader thread reads each chunk into a free slot of the
// ring and publishes it, the workers transform the chunks, and this thread
// writes them in input order as each becomes done. So reading, transforming
// and writing overlap, and the messages and the progress line stay on this
// thread. No lock is held across a read, a write or a transform. A failure
// stops every thread; what is written is then a prefix of the full output,
// and a failure of the input is reported once everything before it is
// written, as without workers. Once the run has failed it does not wait for
// a read in progress of a pipe or a terminal, which may wait on its input for
// ever (a producer that has paused): the reader is left to the process's exit
// (thread_leave) with the pool, every other chunk buffer wiped, and its own
// holding only what that read brings. Returns the exit status, every failure
// reported, or -1 when the pool cannot start (no memory, no thread), with
// nothing read: the caller goes on alone.
int stream_in_pool(const BlowfishContext *context, FILE *in, Output *out, int encrypt, Progress *progress,
                   unsigned workers)
{
    if (workers > kMostWorkers)
        workers = kMostWorkers;
    Pool *const shared = make_pool(context, in, encrypt, workers);
    if (shared == NULL)
        return -1;
    Pool &pool = *shared;
    // A read of a file on disk or a device returns soon; one of a pipe, a
    // socket or a terminal may wait for ever. A stream with no descriptor is
    // the caller's, and waited for.
    pool.input_waits = fileno(in) >= 0 && may_wait(fileno(in));
    Thread *threads[kMostWorkers];
    unsigned started = 0;
    while (started < workers && (threads[started] = thread_start(work, &pool)) != NULL)
        ++started;
    Thread *reader = started != 0 ? thread_start(read_ahead, &pool) : NULL;

    int status = reader == NULL ? -1 : 0;
    lock_take(pool.lock);
    while (status == 0) {
        Slot *next = &pool.slots[pool.writes % pool.count];
        if (pool.writes < pool.read && next->done) {
            lock_give(pool.lock);
            status = next->ok ? write_chunk(out, next->data, next->take) : fail("out of memory");
            // Progress counts a chunk once it is written, so that it shows
            // what has gone through, not what waits in the ring.
            if (progress != NULL && status == 0)
                progress_step(progress, next->got);
            lock_take(pool.lock);
            if (++pool.writes + pool.count / 2 == pool.read)
                condition_wake_one(pool.room);
        } else if (pool.ended && pool.writes == pool.read) {
            break;
        } else {
            condition_wait(pool.written, pool.lock);
        }
    }
    pool.stop = true;
    condition_wake_all(pool.work);
    condition_wake_all(pool.room);
    const ChunkRead last = pool.last;
    const bool ended = pool.ended;
    const bool leave_reader = status > 0 && reader != NULL && pool.reading && pool.input_waits;
    const unsigned reading_into = unsigned(pool.read % pool.count);
    lock_give(pool.lock);
    // The workers end at once, a transform at most later.
    for (unsigned i = 0; i < started; ++i)
        thread_join(threads[i]);
    if (leave_reader) {
        thread_leave(reader);
        // Every chunk but the one the reader may still be reading into,
        // which it wiped before its read.
        wipe_chunks(&pool, reading_into);
        return status;
    }
    // A reader in the middle of a read ends when the read returns.
    if (reader != NULL)
        thread_join(reader);
    free_pool(&pool);
    if (status != 0 || !ended)
        return status;
    if (progress != NULL && last.take == 0)
        progress_step(progress, last.got);
    return end_status(last);
}

}  // namespace

int transform_stream(const BlowfishContext *context, FILE *in, Output *out, int encrypt, Progress *progress,
                     unsigned workers)
{
    // Unbuffered both ways, set before any I/O: the input's stream buffer
    // would keep a copy of the plain text, and through the output's each
    // chunk would become two writes, each costing the kernel a file time
    // update. The loop moves whole chunks anyway.
    setvbuf(in, NULL, _IONBF, 0);
    setvbuf(out->stream, NULL, _IONBF, 0);

    // Transformed in place: a chunk is a whole number of blocks, so its
    // rounded length always fits, and one buffer keeps the working set small.
    unsigned char *chunk = static_cast<unsigned char *>(malloc(kChunk));
    if (chunk == NULL)
        return fail("out of memory");

    int status = 0;
    bool ready = false;
    for (unsigned chunks = 0; status == 0; ++chunks) {
        if (workers > 1 && chunks == kChunksBeforeWorkers) {
            const int pooled = stream_in_pool(context, in, out, encrypt, progress, workers);
            if (pooled >= 0) {
                status = pooled;
                break;
            }
        }
        const ChunkRead r = read_chunk(in, chunk, encrypt);
        if (progress != NULL)
            progress_step(progress, r.got);
        if (!ready && (r.got != 0 || !r.error)) {
            ready = true;
            if ((status = output_ready(out)) != 0)
                break;
        }

        if (r.take != 0) {
            if (Blowfish_cipher_data(context, chunk, chunk, uint32_t(r.take), encrypt) == NULL) {
                status = fail("out of memory");
                break;
            }
            if ((status = write_chunk(out, chunk, r.take)) != 0)
                break;
        }
        status = end_status(r);
        if (r.got < kChunk)
            break;
    }
    bf_wipe(chunk, kChunk);
    free(chunk);
    return status;
}
