// Faults for the native seam build of quarnel, linked with
// -Wl,--wrap=fclose,--wrap=fread,--wrap=_Z5id_ofi,--wrap=_Z8one_fileii beside the allocator seam
// and the wipe log (wipe_log.cpp).
// Each acts only when its variable is set in the environment:
//   QUARNEL_FAIL_CLOSE       closing a stream opened for writing fails with
//                            EDQUOT once the stream is closed, as a full quota
//                            or a network file system reports it
//   QUARNEL_FAIL_READ_AFTER  N: once N bytes have been read through fread, the
//                            stream's descriptor becomes a directory's, so the
//                            next read fails for real with EISDIR (counts bytes:
//                            the tool reads with an element size of 1)
//   QUARNEL_READ_RECOVERS    with QUARNEL_FAIL_READ_AFTER: the failing read
//                            puts the real descriptor back, so a read after it
//                            would go on with the data, as after a passing fault
//   QUARNEL_ONE_INDEX        every file on disk has index 1, and its real index
//                            as its volume: distinct files that share an index
//                            on different file systems, which no test machine
//                            can be asked to provide
//   QUARNEL_INDEX_ALONE      every file on disk but standard input's has index
//                            1 and no volume (any_volume): under Wine, a
//                            shell's redirection and an -o file with one
//                            inode number on two file systems (also in
//                            stream_hooks.cpp, for Windows)
//   QUARNEL_UNTOLD_FD        N: descriptor N is a file on disk whose identity
//                            cannot be learned, as a standard handle under an
//                            emulation that tells nothing of it
//   QUARNEL_CANNOT_TELL      one_file cannot tell whether two files whose
//                            identities match are one file, as on Windows
//                            where neither a volume nor a Unix descriptor does
// Like the allocator seam, the wraps see only calls from the kit's objects.
#include "platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
int __real_fclose(FILE *stream);
int __wrap_fclose(FILE *stream);
std::size_t __real_fread(void *p, std::size_t size, std::size_t n, FILE *stream);
std::size_t __wrap_fread(void *p, std::size_t size, std::size_t n, FILE *stream);
// id_of(int), by its C++ name.
FileId __real__Z5id_ofi(int fd);
FileId __wrap__Z5id_ofi(int fd);
// one_file(int, int), by its C++ name.
Sameness __real__Z8one_fileii(int fd, int other);
Sameness __wrap__Z8one_fileii(int fd, int other);
}

Sameness __wrap__Z8one_fileii(int fd, int other)
{
    if (std::getenv("QUARNEL_CANNOT_TELL") != nullptr)
        return kUntold;
    return __real__Z8one_fileii(fd, other);
}

FileId __wrap__Z5id_ofi(int fd)
{
    FileId id = __real__Z5id_ofi(fd);
    if (id.known && std::getenv("QUARNEL_ONE_INDEX") != nullptr)
        id = {true, id.index, 1};
    if (id.known && fd != 0 && std::getenv("QUARNEL_INDEX_ALONE") != nullptr) {
        id = {true, 0, 1};
        id.any_volume = true;
    }
    const char *untold = std::getenv("QUARNEL_UNTOLD_FD");
    if (untold != nullptr && std::atoi(untold) == fd) {
        id = {false, 0, 0};
        id.untold = true;
    }
    return id;
}

int __wrap_fclose(FILE *stream)
{
    const int mode = fcntl(fileno(stream), F_GETFL);
    const bool writes = mode != -1 && (mode & O_ACCMODE) != O_RDONLY;
    const int result = __real_fclose(stream);
    if (writes && std::getenv("QUARNEL_FAIL_CLOSE") != nullptr) {
        errno = EDQUOT;
        return EOF;
    }
    return result;
}

std::size_t __wrap_fread(void *p, std::size_t size, std::size_t n, FILE *stream)
{
    static std::size_t delivered;
    static bool recovered;
    const char *limit = std::getenv("QUARNEL_FAIL_READ_AFTER");
    if (limit == nullptr || size != 1 || recovered)
        return __real_fread(p, size, n, stream);
    const std::size_t after = std::strtoul(limit, nullptr, 10);
    const std::size_t first = delivered >= after ? 0 : n < after - delivered ? n : after - delivered;
    std::size_t got = first ? __real_fread(p, 1, first, stream) : 0;
    delivered += got;
    if (got < n && delivered >= after) {
        const int saved = std::getenv("QUARNEL_READ_RECOVERS") ? dup(fileno(stream)) : -1;
        const int directory = open("/", O_RDONLY | O_DIRECTORY);
        dup2(directory, fileno(stream));
        close(directory);
        got += __real_fread(static_cast<char *>(p) + got, 1, n - got, stream);
        if (saved >= 0) {
            dup2(saved, fileno(stream));
            close(saved);
            recovered = true;
        }
    }
    return got;
}
