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
#if defined(_WIN32)
#include "platform.h"
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <time.h>
#endif

extern "C" {
std::size_t __real_fwrite(const void *p, std::size_t size, std::size_t n, FILE *stream);
std::size_t __wrap_fwrite(const void *p, std::size_t size, std::size_t n, FILE *stream);
unsigned char *__real_Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                           const unsigned char *in, uint32_t length, int encrypt);
unsigned char *__wrap_Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                           const unsigned char *in, uint32_t length, int encrypt);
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
    if (slow != 0 && ++calls == slow) {
#if defined(_WIN32)
        Sleep(200);
#else
        const timespec wait = {0, 200 * 1000 * 1000};
        nanosleep(&wait, nullptr);
#endif
    }
    return __real_Blowfish_cipher_data(context, out, in, length, encrypt);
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
