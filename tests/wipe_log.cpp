// The wipe log of the seam build of quarnel, linked with -Wl,--wrap=bf_wipe:
// with QUARNEL_WIPE_LOG=PATH in the environment, each bf_wipe appends its
// size in bytes and a line feed to PATH, after wiping. The wrap sees every
// call from the kit's objects, the core's own included (bf_wipe has a source
// file of its own), so a test can tell which secrets were wiped, and how much
// of each. Native and Windows alike: it needs neither the allocator nor libc.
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
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%lu\n", static_cast<unsigned long>(size));
        if (fd < 0 || write(fd, line, unsigned(length)) != length)
            std::abort();
        close(fd);
    }
}
