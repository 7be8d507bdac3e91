// quarnel: enciphers (or, with -d, deciphers) a file or standard input to a
// file or standard output with a password, in 8-byte Blowfish blocks.
//
// This file is the run: the options, the password and the stream loop. What
// differs by platform (messages, files, the password's bytes, the entry
// point) is behind platform.h.
#include "platform.h"

#include "blowfish.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// ---- The password ----

// The one place a password becomes the key, for -p and -k alike: strncpy's
// bounded copy into the 448-byte buffer (at most 448 bytes, the rest zero),
// then a terminator at byte 56. The key is the zero-terminated string left.
// Spelled out, as strncpy with a bound equal to the buffer draws a warning.
void take_password(char key[kPasswordBuffer], const char *password)
{
    size_t i = 0;
    for (; i < kPasswordBuffer && password[i] != '\0'; ++i)
        key[i] = password[i];
    memset(key + i, 0, kPasswordBuffer - i);
    key[kKeyBytes] = '\0';
}

namespace {

// The leading '+' asks the parser to stop at the first non-option argument
// instead of permuting the arguments (the default of glibc and MinGW).
const char kOptions[] = "+dp:k:f:o:j:";

// Bytes moved through the cipher per call; a multiple of the block size.
const size_t kChunk = 64 * 1024;

const char kNotInCodePageMessage[] =
    "the password has characters that the ANSI code page cannot hold; give it with -k from a file";

int usage()
{
    puts("quarnel: [df] [-p passwd] [inputfile]");
    return 1;
}

// Only files on disk compare: a pipe or a device is never the same file.
bool same_file(const FileId &a, const FileId &b)
{
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// ---- Messages ----

int fail(const char *what)
{
    say(what);
    return 1;
}

int fail_errno(const char *what, int error)
{
    if (error == 0)
        return fail(what);
    say(what, ": ", strerror(error));
    return 1;
}

int fail_path(const char *what, const char *path)
{
    say(what, " ", path);
    return 1;
}

// Reads the first line of `file` as a password into `key`: the bytes before
// the first LF, less one CR just before it. Byte by byte from the descriptor,
// so nothing past the line is read (a pipe's data stays for the input) and no
// stdio buffer ever holds a byte of it: even an unbuffered stream keeps the
// last byte it read in a one-byte buffer inside the FILE, which fclose frees
// unwiped. A line that does not fit the buffer is cut, as only its first 56
// bytes count. Returns 0, or the errno of a read error with `key` unchanged.
int take_password_line(FILE *file, char key[kPasswordBuffer])
{
    char line[kPasswordBuffer];
    size_t length = 0;
    char c = 0;
    int error = 0;
    const int fd = fileno(file);
    while (length < kPasswordBuffer - 1) {
        const int got = int(read(fd, &c, 1));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno ? errno : EIO;
        if (got <= 0 || c == '\n')
            break;
        line[length++] = c;
    }
    if (error == 0) {
        if (c == '\n' && length > 0 && line[length - 1] == '\r')
            --length;
        line[length] = '\0';
        take_password(key, line);
    }
    bf_wipe(line, sizeof line);
    bf_wipe(&c, sizeof c);
    return error;
}

// ---- Progress ----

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

// "12.5 MiB" and the like, in units of 1024.
void size_text(char *text, size_t room, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    for (; bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]; ++unit)
        bytes /= 1024;
    snprintf(text, room, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

void progress_step(Progress *p, size_t bytes)
{
    p->done += bytes;
    const double now = clock_now();
    if (now < p->next)
        return;
    p->next = now + kProgressEvery;
    char done[16], total[16], rate[16], line[64];
    size_text(done, sizeof done, double(p->done));
    size_text(rate, sizeof rate, double(p->done) / (now - p->start));
    if (p->total > 0) {
        size_text(total, sizeof total, double(p->total));
        const unsigned long long percent =
            p->done >= (unsigned long long)p->total ? 100 : p->done * 100 / (unsigned long long)p->total;
        snprintf(line, sizeof line, "%s of %s (%llu%%), %s/s", done, total, percent, rate);
    } else {
        snprintf(line, sizeof line, "%s, %s/s", done, rate);
    }
    progress_show(line);
}

// ---- The stream loop ----

// The run's output. A file on disk named by -o still holds what it held before
// the run until output_ready empties it: a run that stops before it writes
// (a refused password, a failing option, an input that cannot be read) leaves
// it as it was.
struct Output {
    FILE *stream;
    bool to_empty;  // a file on disk not yet emptied
};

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

// Workers at most, for -j; beyond this many, more only take memory.
const unsigned kMostWorkers = 64;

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
    if (fwrite(chunk, 1, rounded, out->stream) != rounded)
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
        lock_give(pool->lock);
        const ChunkRead r = read_chunk(pool->in, slot->data, pool->encrypt);
        lock_take(pool->lock);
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

// Releases what make_pool made; every chunk buffer is wiped first.
void free_pool(Pool *pool)
{
    for (unsigned i = 0; i < pool->count; ++i)
        if (pool->slots[i].data != NULL) {
            bf_wipe(pool->slots[i].data, kChunk);
            free(pool->slots[i].data);
        }
    if (pool->slots != NULL)
        bf_wipe(pool->slots, pool->count * sizeof *pool->slots);
    free(pool->slots);
    if (pool->lock != NULL)
        lock_destroy(pool->lock);
    Condition *conditions[] = {pool->work, pool->room, pool->written};
    for (Condition *c : conditions)
        if (c != NULL)
            condition_destroy(c);
}

// The ring, the lock and the conditions for `workers` workers; false, with
// everything released, when memory runs out.
bool make_pool(Pool *pool, const BlowfishContext *context, FILE *in, int encrypt, unsigned workers)
{
    *pool = Pool();
    pool->context = context;
    pool->in = in;
    pool->encrypt = encrypt;
    const unsigned count = kChunksPerWorker * workers + 2;
    pool->slots = static_cast<Slot *>(calloc(count, sizeof *pool->slots));
    if (pool->slots == NULL)
        return false;
    pool->count = count;
    bool made = true;
    for (unsigned i = 0; i < count && made; ++i)
        made = (pool->slots[i].data = static_cast<unsigned char *>(malloc(kChunk))) != NULL;
    made = made && (pool->lock = lock_create()) != NULL && (pool->work = condition_create()) != NULL &&
           (pool->room = condition_create()) != NULL && (pool->written = condition_create()) != NULL;
    if (!made)
        free_pool(pool);
    return made;
}

// The rest of the input through `workers` threads, once the output is ready
// (output_ready): a reader thread reads each chunk into a free slot of the
// ring and publishes it, the workers transform the chunks, and this thread
// writes them in input order as each becomes done. So reading, transforming
// and writing overlap, and the messages and the progress line stay on this
// thread. No lock is held across a read, a write or a transform. A failure
// stops every thread; what is written is then a prefix of the full output,
// and a failure of the input is reported once everything before it is
// written, as without workers. Returns the exit status, every failure
// reported, or -1 when the pool cannot start (no memory, no thread), with
// nothing read: the caller goes on alone.
int stream_in_pool(const BlowfishContext *context, FILE *in, Output *out, int encrypt, Progress *progress,
                   unsigned workers)
{
    if (workers > kMostWorkers)
        workers = kMostWorkers;
    Pool pool;
    if (!make_pool(&pool, context, in, encrypt, workers))
        return -1;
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
    lock_give(pool.lock);
    // A reader in the middle of a read ends when the read returns.
    if (reader != NULL)
        thread_join(reader);
    for (unsigned i = 0; i < started; ++i)
        thread_join(threads[i]);
    free_pool(&pool);
    if (status != 0 || !ended)
        return status;
    if (progress != NULL && last.take == 0)
        progress_step(progress, last.got);
    return end_status(last);
}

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
                     Progress *progress = NULL, unsigned workers = 1)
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

// ---- The run ----

// A -k file read: what it is, and the name it was given, for a refusal.
struct KeyFile {
    FileId id;
    const char *path;
};

// What the options have chosen so far. `key` receives the password. A null
// path is a standard stream.
struct Run {
    int encrypt;
    FILE *in;
    const char *in_path;
    Output out;
    const char *out_path;
    char *key;
    bool password_given;
    KeyFile *key_files;  // every -k file read, which the output must not be
    size_t key_file_count;
};

// -o: the file is opened (created if it is missing) where the option stands,
// so a failure to open it is reported in order, but it is not emptied: that
// waits until the run writes (output_ready). A -o it replaces is closed
// unwritten.
int open_output(Run *run, const char *path)
{
    const int fd = open_write(path);
    if (fd < 0)
        return fail_path("file open error", path);
    // Only a file on disk is emptied; a device, a pipe or a terminal is
    // written as it is.
    const bool on_disk = id_of(fd).known;
    FILE *stream = stream_of(fd);
    if (stream == NULL) {
        close(fd);
        return fail_path("file open error", path);
    }
    if (run->out_path != NULL)
        fclose(run->out.stream);
    run->out = {stream, on_disk};
    run->out_path = path;
    return 0;
}

int open_input(Run *run, const char *path)
{
    FILE *stream = open_read(path);
    if (stream == NULL)
        return fail_path("file open error", path);
    run->in = stream;
    run->in_path = path;
    return 0;
}

int take_key_file(Run *run, const char *path)
{
    FILE *file = open_read(path);
    if (file == NULL)
        return fail_path("file open error", path);
    KeyFile *files = static_cast<KeyFile *>(realloc(run->key_files, (run->key_file_count + 1) * sizeof *files));
    if (files == NULL) {
        fclose(file);
        return fail("out of memory");
    }
    run->key_files = files;
    files[run->key_file_count++] = {id_of(fileno(file)), path};
    const int error = take_password_line(file, run->key);
    fclose(file);
    if (error != 0)
        return fail_errno("read error", error);
    run->password_given = true;
    return 0;
}

int take_argument_password(Run *run, char *argument)
{
    const bool exact = password_bytes(argument, run->key);
    // The argument is overwritten where it stands, so that it leaves the
    // process listing (/proc/PID/cmdline) once it has been copied.
    bf_wipe(argument, strlen(argument));
    if (!exact)
        return fail(kNotInCodePageMessage);
    run->password_given = true;
    return 0;
}

// Workers for the stream loop by default: one per processor the run may use,
// up to the count past which more stopped helping where it was measured.
const unsigned kDefaultMostWorkers = 8;

// The worker count of "-j N": N from 1 to kMostWorkers, in decimal digits
// only; 0 for anything else.
unsigned worker_count(const char *text)
{
    unsigned n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + unsigned(*p - '0');
        if (n > kMostWorkers)
            return 0;
    }
    return n;
}

// What refuses a run before any option is acted on, so that nothing is opened
// for it: a bad -j count, and an argument left after the options, which would
// be ignored (and a run that ignored the file named there would report
// success on some other input). The options are parsed once without acting,
// and without the parser's messages, up to the first bad one, which the
// acting pass then reports in order. `workers` receives the last -j, else the
// default. Returns 0, or the exit status with the refusal reported.
int check_options(int argc, char **argv, unsigned *workers)
{
    const unsigned processors = processor_count();
    *workers = processors < kDefaultMostWorkers ? processors : kDefaultMostWorkers;
    const int saved_opterr = opterr;
    opterr = 0;
    int option = 0, status = 0;
    while (status == 0 && (option = getopt(argc, argv, kOptions)) != -1 && option != '?') {
        if (option == 'j' && (*workers = worker_count(optarg)) == 0) {
            say("bad worker count ", optarg, "; give -j a number from 1 to 64");
            status = usage();
        }
    }
    if (status == 0 && option == -1 && optind < argc) {
        say("unexpected argument ", argv[optind], "; give the input with -f");
        status = usage();
    }
    opterr = saved_opterr;
    optind = 0;  // the next getopt starts afresh (glibc and MinGW alike)
    return status;
}

// Acts on the options in order. Returns 0 when a run is set up, else the exit
// status, every failure reported.
int take_options(Run *run, int argc, char **argv)
{
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        int status = 0;
        switch (option) {
        case 'd':
            run->encrypt = 0;
            break;
        case 'f':
            status = open_input(run, optarg);
            break;
        case 'o':
            status = open_output(run, optarg);
            break;
        case 'p':
            status = take_argument_password(run, optarg);
            break;
        case 'k':
            status = take_key_file(run, optarg);
            break;
        case 'j':
            break;  // taken by check_options
        default:
            status = usage();
        }
        if (status != 0)
            return status;
    }
    return 0;
}

// Writing onto the input would read what the run writes, and onto a key
// file destroy the password: the final output is compared with the final
// input and every key file read, whichever order the options came in and
// whether each is named or a standard stream. Only files on disk compare.
int refuse_own_files(const Run *run)
{
    const FileId out = id_of(fileno(run->out.stream));
    if (same_file(out, id_of(fileno(run->in)))) {
        if (run->out_path != NULL)
            return fail_path("output is the input file", run->out_path);
        if (run->in_path != NULL)
            return fail_path("input is the output file", run->in_path);
        return fail("standard output is the input file");
    }
    for (size_t i = 0; i < run->key_file_count; ++i)
        if (same_file(out, run->key_files[i].id))
            return run->out_path != NULL ? fail_path("output is the key file", run->out_path)
                                         : fail_path("standard output is the key file", run->key_files[i].path);
    return 0;
}

// ---- Help and version ----

// At most 25 lines of 80 columns.
const char kHelp[] =
    "usage: quarnel [-d] [-k KEYFILE | -p PASSWORD] [-f INPUT] [-o OUTPUT] [-j N]\n"
    "       quarnel -h | -V\n"
    "\n"
    "Enciphers INPUT (standard input by default) to OUTPUT (standard output by\n"
    "default) with the Blowfish cipher under a password; -d deciphers.\n"
    "\n"
    "  -d             decipher instead of encipher\n"
    "  -f INPUT       read INPUT instead of standard input\n"
    "  -o OUTPUT      write OUTPUT (replacing an existing file), not standard output\n"
    "  -k KEYFILE     the password is the first line of KEYFILE\n"
    "  -p PASSWORD    the password (others can see it in process listings)\n"
    "  -j N           transform on N threads, 1 to 64 (default: one per processor,\n"
    "                 at most 8)\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "With neither -k nor -p the password is asked for at the terminal, twice when\n"
    "enciphering. The full manual: man quarnel\n";

// QUARNEL_VERSION and QUARNEL_COPYRIGHT come from the build (the project's
// version, the LICENSE file's copyright line).
const char kVersion[] = "quarnel " QUARNEL_VERSION "\n" QUARNEL_COPYRIGHT "; MIT License, with no warranty\n";

// Whether option `letter` takes an argument in kOptions.
bool takes_argument(char letter)
{
    const char *at = letter == ':' ? NULL : strchr(kOptions + 1, letter);
    return at != NULL && at[1] == ':';
}

// The help or the version text when -h, --help, -V or --version is among the
// options, else null. The words are read as the option parser will read them,
// up to the first non-option or "--", and an option's argument is no option
// (in "-p -h", "-h" is the password); nothing is acted on, so that asking for
// either opens no file and asks for no password. Any other "--word" is an
// unknown option, left to the parser.
const char *asked_text(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (word[0] != '-' || word[1] == '\0' || strcmp(word, "--") == 0)
            break;
        if (strcmp(word, "--help") == 0)
            return kHelp;
        if (strcmp(word, "--version") == 0)
            return kVersion;
        const bool long_word = word[1] == '-';
        for (const char *c = word + 1; *c != '\0'; ++c) {
            if (!long_word && *c == 'h')
                return kHelp;
            if (!long_word && *c == 'V')
                return kVersion;
            if (takes_argument(*c)) {
                if (c[1] == '\0')
                    ++i;  // the next word is the argument
                break;
            }
        }
    }
    return NULL;
}

// ---- The prompt ----

const char kPrompt[] = "Password: ";
const char kPromptAgain[] = "Verify password: ";

// Neither -p nor -k: the password is asked for at the terminal, twice when
// enciphering, as a mistyped one would make the cipher text undecipherable.
// With no terminal to ask at, the usage line, as ever. Returns 0 with the key
// in `run->key`, else the exit status, every failure reported once the
// terminal is itself again.
int ask_password(Run *run)
{
    if (!terminal_open())
        return usage();
    char first[kPasswordBuffer], again[kPasswordBuffer];
    Answer answer = terminal_ask(kPrompt, first);
    int error = errno;
    bool empty = answer == kAnswered && first[0] == '\0';
    if (answer == kAnswered && !empty && run->encrypt) {
        answer = terminal_ask(kPromptAgain, again);
        error = errno;
    }
    terminal_close();

    int status = 0;
    if (answer == kEndOfInput)
        status = fail("no password read");
    else if (answer == kReadFailed)
        status = fail_errno("read error", error);
    else if (answer == kNotInCodePage)
        status = fail(kNotInCodePageMessage);
    else if (empty)
        status = fail("empty password");
    else if (run->encrypt && strcmp(first, again) != 0)
        status = fail("the passwords differ");
    else
        take_password(run->key, first);
    bf_wipe(first, sizeof first);
    bf_wipe(again, sizeof again);
    return status;
}

}  // namespace

int quarnel(int argc, char **argv, char key[kPasswordBuffer])
{
    if (const char *text = asked_text(argc, argv)) {
        errno = 0;
        return print_out(text) ? 0 : fail_errno("write error", errno);
    }
    unsigned workers;
    int status = check_options(argc, argv, &workers);
    if (status != 0)
        return status;
    Run run = {1, stdin, NULL, {stdout, false}, NULL, key, false, NULL, 0};
    status = take_options(&run, argc, argv);
    if (status == 0)
        status = refuse_own_files(&run);
    free(run.key_files);
    if (status == 0 && !run.password_given)
        status = ask_password(&run);
    if (status != 0)
        return status;

    const size_t key_length = strlen(key);
    if (key_length == 0)
        return fail("empty password");
    BlowfishContext *context =
        InitializeBlowfish(reinterpret_cast<const unsigned char *>(key), int16_t(key_length));
    if (context == NULL)
        return fail("out of memory");

    // Progress only where standard error is a terminal, so every other
    // standard error reads as it always did.
    Progress progress = {0, 0, 0, -1};
    const bool progress_on = progress_begin();
    if (progress_on) {
        progress.start = clock_now();
        progress.next = progress.start + kProgressAfter;
        progress.total = file_size(fileno(run.in));
    }
    status = transform_stream(context, run.in, &run.out, run.encrypt, progress_on ? &progress : NULL, workers);
    progress_end();
    FinishBlowfish(context);

    // A full disk may show only when the buffered output is flushed or closed.
    errno = 0;
    if (fclose(run.out.stream) != 0 && status == 0)
        status = fail_errno("write error", errno);
    return status;
}
