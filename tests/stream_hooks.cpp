// Faults in the stream loop for the seam build of quarnel, natively and on
// Windows, linked with -Wl,--wrap=fwrite,--wrap=Blowfish_cipher_data. Each
// acts only when its variable is set in the environment:
//   QUARNEL_FAIL_WRITE_AT  K: the K-th fwrite (from 1) writes nothing and
//                          fails with ENOSPC, as on a full disk; every later
//                          one fails too
//   QUARNEL_SLOW_CHUNK     K: the K-th call of the buffer routine (from 1, in
//                          the order the calls begin, whichever thread makes
//                          them) waits 200 ms before it works, so that later
//                          chunks are done before it, as under load
//   QUARNEL_SLOW_WAITS     MS: every wait on a condition first sleeps MS
//                          milliseconds with its lock still held, between its
//                          caller's test of the state and the wait, and the
//                          writing thread (the run's own) sleeps MS
//                          milliseconds after each time it gives the lock up,
//                          so that the other threads take it in between: a
//                          flag set or a wake-up given without the lock then
//                          misses a thread about to wait
//                          (-Wl,--wrap=_Z14condition_waitP9ConditionP4Lock,
//                          --wrap=_Z9lock_giveP4Lock)
// On Windows, linked with -Wl,--wrap=fread too (natively tests/tool_hooks.cpp
// has it, with a directory's descriptor):
//   QUARNEL_FAIL_READ_AFTER  N: once N bytes have been read through fread, the
//                          stream's descriptor becomes one open for writing
//                          only, so the next read fails for real (EBADF)
// and with -Wl,--wrap=_Z5id_ofi (natively tests/tool_hooks.cpp has it):
//   QUARNEL_INDEX_ALONE    every file on disk but standard input's has index 1
//                          and no volume (any_volume), as a shell's
//                          redirection and an -o file with one inode number on
//                          two file systems are under Wine
// Like the other seams, the wraps see only calls from the kit's objects.
#include "blowfish.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

extern "C" {
std::size_t __real_fwrite(const void *p, std::size_t size, std::size_t n, FILE *stream);
std::size_t __wrap_fwrite(const void *p, std::size_t size, std::size_t n, FILE *stream);
unsigned char *__real_Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                           const unsigned char *in, uint32_t length, int encrypt);
unsigned char *__wrap_Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                           const unsigned char *in, uint32_t length, int encrypt);
// condition_wait(Condition *, Lock *) and lock_give(Lock *), by their C++ names.
void __real__Z14condition_waitP9ConditionP4Lock(Condition *condition, Lock *lock);
void __wrap__Z14condition_waitP9ConditionP4Lock(Condition *condition, Lock *lock);
void __real__Z9lock_giveP4Lock(Lock *lock);
void __wrap__Z9lock_giveP4Lock(Lock *lock);
#if defined(_WIN32)
std::size_t __real_fread(void *p, std::size_t size, std::size_t n, FILE *stream);
std::size_t __wrap_fread(void *p, std::size_t size, std::size_t n, FILE *stream);
// id_of(int), by its C++ name.
FileId __real__Z5id_ofi(int fd);
FileId __wrap__Z5id_ofi(int fd);
#endif
}

namespace {

unsigned long setting(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? std::strtoul(value, nullptr, 10) : 0;
}

void pause_ms(unsigned long ms)
{
    if (ms == 0)
        return;
#if defined(_WIN32)
    Sleep(DWORD(ms));
#else
    const timespec wait = {time_t(ms / 1000), long(ms % 1000) * 1000 * 1000};
    nanosleep(&wait, nullptr);
#endif
}

// The run's own thread, the one that writes: the one that starts the program.
#if defined(_WIN32)
const DWORD g_writer = GetCurrentThreadId();
bool on_writer() { return GetCurrentThreadId() == g_writer; }
#else
const pthread_t g_writer = pthread_self();
bool on_writer() { return pthread_equal(pthread_self(), g_writer) != 0; }
#endif

}  // namespace

std::size_t __wrap_fwrite(const void *p, std::size_t size, std::size_t n, FILE *stream)
{
    // Only the stream loop's thread writes.
    static unsigned long writes;
    const unsigned long at = setting("QUARNEL_FAIL_WRITE_AT");
    if (at != 0 && ++writes >= at) {
        errno = ENOSPC;
        return 0;
    }
    return __real_fwrite(p, size, n, stream);
}

unsigned char *__wrap_Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                           const unsigned char *in, uint32_t length, int encrypt)
{
    static std::atomic<unsigned long> calls;
    const unsigned long slow = setting("QUARNEL_SLOW_CHUNK");
    if (slow != 0 && ++calls == slow)
        pause_ms(200);
    return __real_Blowfish_cipher_data(context, out, in, length, encrypt);
}

void __wrap__Z14condition_waitP9ConditionP4Lock(Condition *condition, Lock *lock)
{
    pause_ms(setting("QUARNEL_SLOW_WAITS"));
    __real__Z14condition_waitP9ConditionP4Lock(condition, lock);
}

void __wrap__Z9lock_giveP4Lock(Lock *lock)
{
    __real__Z9lock_giveP4Lock(lock);
    if (on_writer())
        pause_ms(setting("QUARNEL_SLOW_WAITS"));
}

#if defined(_WIN32)
std::size_t __wrap_fread(void *p, std::size_t size, std::size_t n, FILE *stream)
{
    static std::size_t delivered;
    const char *limit = std::getenv("QUARNEL_FAIL_READ_AFTER");
    if (limit == nullptr || size != 1)
        return __real_fread(p, size, n, stream);
    const std::size_t after = std::strtoul(limit, nullptr, 10);
    const std::size_t first = delivered >= after ? 0 : n < after - delivered ? n : after - delivered;
    std::size_t got = first ? __real_fread(p, 1, first, stream) : 0;
    delivered += got;
    if (got < n && delivered >= after) {
        const int write_only = _open("NUL", _O_WRONLY);
        _dup2(write_only, _fileno(stream));
        _close(write_only);
        got += __real_fread(static_cast<char *>(p) + got, 1, n - got, stream);
    }
    return got;
}

FileId __wrap__Z5id_ofi(int fd)
{
    FileId id = __real__Z5id_ofi(fd);
    if (id.known && fd != 0 && std::getenv("QUARNEL_INDEX_ALONE") != nullptr) {
        id = {true, 0, 1};
        id.any_volume = true;
    }
    return id;
}
#endif
