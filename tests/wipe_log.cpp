// The wipe log of the seam build of quarnel, linked with -Wl,--wrap=bf_wipe:
// with QUARNEL_WIPE_LOG=PATH in the environment, each bf_wipe appends a line
// to PATH, after wiping: its size in bytes, a space, and the buffer's address
// in hexadecimal. The wrap sees every call from the kit's objects, the core's
// own included (bf_wipe has a source file of its own), so a test can tell
// which secrets were wiped, and how much of each; the address tells two
// buffers of one size apart (the -k line from main's key buffer), and one
// buffer wiped twice from two buffers wiped once. Native and Windows alike: it
// needs neither the allocator nor libc.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

extern "C" {
void __real_bf_wipe(void *p, std::size_t size);
void __wrap_bf_wipe(void *p, std::size_t size);
}

void __wrap_bf_wipe(void *p, std::size_t size)
{
    __real_bf_wipe(p, size);
    if (const char *path = std::getenv("QUARNEL_WIPE_LOG")) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        char line[48];
        const int length = std::snprintf(line, sizeof line, "%lu %llx\n", static_cast<unsigned long>(size),
                                         static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
        if (fd < 0 || write(fd, line, unsigned(length)) != length)
            std::abort();
        close(fd);
    }
}
