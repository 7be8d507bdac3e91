// What quarnel's run needs from the platform, and what the run gives it back.
//
// The tool's own files (quarnel.cpp, the run; password.cpp, stream.cpp,
// progress.cpp, messages.cpp) hold nothing that differs by platform. Each
// platform has one folder, chosen by the build (tool/posix/, tool/win32/), that
// defines every call below, one file for each heading named here, and the
// program's entry point (main.cpp), which hands the arguments to quarnel() as
// byte strings. A port is one new folder.
#ifndef QUARNEL_TOOL_PLATFORM_H
#define QUARNEL_TOOL_PLATFORM_H

#include <stddef.h>
#include <stdio.h>

const size_t kPasswordBuffer = 448;
const size_t kKeyBytes = 56;  // how much of the password becomes the key

// ---- The run (quarnel.cpp, password.cpp), for the entry point ----

// Acts on the options in `argv` (byte strings; on Windows WTF-8), then runs the
// stream loop. Returns the exit status, every failure reported; `key` holds
// the password on return and is the caller's to wipe. Standard input and
// output must already carry raw bytes.
int quarnel(int argc, char **argv, char key[kPasswordBuffer]);

// The one place a password becomes the key: the first 448 bytes of the
// zero-terminated `password`, the rest of `key` zero, then a terminator at
// byte 56. The key is the zero-terminated string left in `key`.
void take_password(char key[kPasswordBuffer], const char *password);

// ---- Messages (terminal.cpp) ----

// Writes "quarnel: ", the three parts and a line feed to standard error, every
// character of a path shown as it is (on a Windows console through the wide
// interface; redirected, in the bytes given). A progress line on the screen is
// cleared first.
void say(const char *text, const char *separator = "", const char *detail = "");

// Writes `text` (lines ending in a line feed) to standard output and flushes
// it: on a Windows console through the wide interface, elsewhere as the bytes
// given. False, errno telling why where it can, when it could not be written.
bool print_out(const char *text);

// ---- Files (files.cpp) ----

// Opens `path` for reading bytes; null on failure.
FILE *open_read(const char *path);

// Opens `path` for writing, created if missing and not emptied; the
// descriptor, or -1 on failure.
int open_write(const char *path);

// A new descriptor on what descriptor `fd` has open, which the run then owns
// (no name of a descriptor reaches it); -1 on failure.
int duplicate(int fd);

// Empties the file open on `fd`; false on failure.
bool empty_file(int fd);

// A byte stream over `fd`, for writing or for reading, which it then owns;
// null on failure.
FILE *stream_of(int fd, bool write = true);

// fwrite of `n` bytes of `p` to `stream`: what it wrote. When that is short,
// errno tells the system's reason (a full disk, "No space left on device";
// on Windows a pipe whose reader has gone, "Invalid argument").
size_t write_bytes(const void *p, size_t n, FILE *stream);

// What a file is, whatever the name that reached it: the platform's numbers
// for a file on disk (device and inode; volume and file index). Anything else
// (a terminal, a console, a pipe, a device) is not `known` and is never the
// same file as another.
struct FileId {
    bool known;
    unsigned long long volume;
    unsigned long long index;
    // Windows: the upper half of a 128-bit file id (ReFS); else 0.
    unsigned long long index_high = 0;
    // Known by its index alone, the volume untold (under Wine, a standard
    // handle that a Unix shell's redirection gave): it is the same file as
    // any with that index, on whatever volume, so that a file the run must
    // not write is never taken for another.
    bool any_volume = false;
    // A file on disk whose identity could not be learned in any way: not
    // `known`, and the run cannot tell whether it is one of its other files.
    bool untold = false;
};

// The identity of the file open on `fd`; not `known` when it is no file on
// disk, or (`untold`) when it is one that cannot be told.
FileId id_of(int fd);

// Whether the files open on `fd` and `other` are one file, told for certain
// from what the two say of themselves, never by changing either, where
// FileIds that match may still be two files (one known by its index alone,
// or under Wine a volume of 0, which a tmpfs also gives): on POSIX systems by
// device and inode; on Windows by volume and index when both volumes are
// told, and under Wine by the device and inode of the Unix descriptors that
// the handles hold (kUntold when neither can be had).
enum Sameness { kOtherFiles, kOneFile, kUntold };
Sameness one_file(int fd, int other);

// What descriptor_named gives for a name of a descriptor that the caller did
// not give the run: one that is not open, one the run opened itself (a
// replaced -o's, a key file's, the stand-in for a standard stream closed at
// start-up), a number no descriptor can have, or under Wine any such name
// (it reaches Wine's descriptors, never the caller's). Opening it fails.
const int kRefusedDescriptor = -2;

// The descriptor that `path` names when it is a name of one of the process's
// own descriptors (/dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N,
// /dev/stdin, /dev/stdout, /dev/stderr, and links to them), which opening
// would open anew, at its start and not appending; kRefusedDescriptor when it
// is one but names no descriptor the caller gave; else -1. Windows has no
// such names, but under Wine a path can reach the Unix ones: refused.
int descriptor_named(const char *path);

// The size in bytes of the file open on `fd` when it is a regular file (a
// file on disk), else -1.
long long file_size(int fd);

// Whether a read of `fd` may wait as long as its writer pleases: a pipe, a
// FIFO, a socket, a terminal (a console). A file on disk or a device such as
// the null device answers at once.
bool may_wait(int fd);

// ---- The password's bytes (command_line.cpp) ----

// The key bytes of a -p argument, through take_password. Where arguments are
// bytes they are taken as they are; on Windows they are the argument's
// characters in the ANSI code page, and a character that page cannot hold
// exactly refuses the password (false, `key` untouched). Wipes every copy it
// makes but not `argument`.
bool password_bytes(const char *argument, char key[kPasswordBuffer]);

// ---- The command line (command_line.cpp) ----

// Overwrites argument `index` of `argv` (the entry point's, as quarnel()
// received it) from byte `offset` on, there and wherever else the process
// keeps its command line, so that a password leaves every listing of it: each
// byte or character becomes '*', so that the words still parse as they did.
// On POSIX systems that is `argv` itself, the memory that /proc/PID/cmdline
// and ps show. On Windows it is also the command line that GetCommandLineW
// returns, which other processes and Task Manager read, its ANSI copy, and
// the C runtime's copies of the line and of the arguments (those zeroed).
void hide_argument(char **argv, int index, size_t offset);

// ---- The terminal: asking for the password (terminal.cpp) ----

// What terminal_ask got.
enum Answer {
    kAnswered,       // a line, in `line`
    kEndOfInput,     // end of input before anything was typed (Ctrl-D; Ctrl-Z on Windows)
    kReadFailed,     // errno tells why
    kNotInCodePage,  // Windows: a character the ANSI code page cannot hold, as for -p
};

// Opens the terminal the user types at (/dev/tty; the console's CONIN$ and
// CONOUT$), never standard input or output, which may carry the data, and
// turns its echo off. False, with nothing changed, when there is none (no
// controlling terminal, no console). Until terminal_close the settings it
// found are restored on every way out: a signal that ends the process
// (Ctrl-C, SIGTERM, a hang-up; Ctrl-Break, a closed console) restores them and
// then ends it as the signal would have.
bool terminal_open();

// Writes `prompt` on the open terminal and reads one line typed there into
// `line`, as a -k line is read: up to LF, one CR just before it dropped, at
// most kPasswordBuffer - 1 bytes kept and the rest of the line read and
// dropped, zero-terminated. The bytes are the platform's password bytes (on
// Windows the ANSI code page's, with the -p rule). Ends with a line feed on
// the terminal, as the typed one was not echoed. `line` is the caller's to wipe.
Answer terminal_ask(const char *prompt, char line[kPasswordBuffer]);

// Restores the terminal's settings exactly as terminal_open found them and
// closes it.
void terminal_close();

// ---- Progress on standard error (terminal.cpp) ----

// True when standard error is a terminal (a console on Windows), the only
// place a progress line may appear; then, from the first line shown until
// progress_end, a signal that ends the process clears the line first. False,
// with nothing changed and nothing ever written, otherwise.
bool progress_begin();

// Shows `text` (short, one line) as the progress line, in place of the last.
void progress_show(const char *text);

// Clears the progress line, if one is shown, and ends progress. Harmless
// after a progress_begin that returned false.
void progress_end();

// ---- Threads and the clock (threads.cpp) ----

// What the stream loop's pool of workers needs: threads that are started and
// joined, a lock, and conditions to wait on under it. Each object is the
// caller's from its create (or start) to its destroy (or join).

// How many processors this process may run on (its affinity mask where the
// system has one), at least 1.
unsigned processor_count();

struct Thread;
struct Lock;
struct Condition;

// Runs `body(argument)` on a new thread. A signal sent to the process is
// handled on a thread of the run's own (POSIX: the new one starts with those
// signals blocked), but job control reaches it as it reaches the run's own
// thread (a read from the terminal in a background job stops the job), and a
// fault on it is handled there, the terminal restored as ever. Null, with
// nothing started, on failure.
Thread *thread_start(void (*body)(void *), void *argument);

// Waits until `thread`'s body has returned, then releases it.
void thread_join(Thread *thread);

// Lets `thread` go on alone without waiting for it, and releases it: the
// process may end while its body still runs, blocked in a read, and whatever
// it uses must last until then. On Windows the entry point then ends the
// process itself once the run has returned, its output closed: the C
// runtime's exit would wait on the stream that the read holds, and Wine
// cannot cancel a read of a Unix pipe.
void thread_leave(Thread *thread);

// A lock that no thread holds; null when memory or the system runs out.
// Destroyed only when no thread holds it or waits under it.
Lock *lock_create();
void lock_destroy(Lock *lock);
void lock_take(Lock *lock);
void lock_give(Lock *lock);

// A condition with no waiter; null on failure. Destroyed only with none.
Condition *condition_create();
void condition_destroy(Condition *condition);

// Gives `lock`, which the caller holds, waits until woken, and takes it again.
// It may also return with nothing woken: test the state in a loop.
void condition_wait(Condition *condition, Lock *lock);

// Wakes one thread waiting on `condition`, or every one; none if none waits.
void condition_wake_one(Condition *condition);
void condition_wake_all(Condition *condition);

// Seconds on a clock that never goes back; only differences mean anything.
double clock_now();

#endif
