// Files on POSIX systems: paths are byte strings, taken as they are, and a
// file is known by its device and inode.
#include "posix.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptors the run opened itself, in the order it opened them. A run
// opens a few files per option; past the table's end every descriptor the
// caller did not give at 0 to 2 counts as the run's own, which refuses a name
// that might reach one.
int own_descriptors[256];
size_t own_count;
bool own_overflow;

bool is_own(int fd)
{
    for (size_t i = 0; i < own_count; ++i)
        if (own_descriptors[i] == fd)
            return true;
    return own_overflow && fd > STDERR_FILENO;
}

}  // namespace

void keep_own_descriptor(int fd)
{
    if (fd < 0 || is_own(fd))
        return;
    if (own_count < sizeof own_descriptors / sizeof own_descriptors[0])
        own_descriptors[own_count++] = fd;
    else
        own_overflow = true;
}

FILE *open_read(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file != NULL)
        keep_own_descriptor(fileno(file));
    return file;
}

int open_write(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT, 0666);
    keep_own_descriptor(fd);
    return fd;
}

int duplicate(int fd)
{
    const int copy = dup(fd);
    keep_own_descriptor(copy);
    return copy;
}

bool empty_file(int fd) { return ftruncate(fd, 0) == 0; }

size_t write_bytes(const void *p, size_t n, FILE *stream) { return fwrite(p, 1, n, stream); }

FILE *stream_of(int fd, bool write) { return fdopen(fd, write ? "wb" : "rb"); }

// A regular file is known by its device and inode, whatever the name that
// reached it (another spelling, a hard or a symbolic link).
FileId id_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {false, 0, 0};
    return {true, (unsigned long long)st.st_dev, (unsigned long long)st.st_ino};
}

// Device and inode tell every file apart: the answer is never untold.
Sameness one_file(int fd, int other)
{
    struct stat a, b;
    if (fstat(fd, &a) != 0 || fstat(other, &b) != 0 || !S_ISREG(a.st_mode) || !S_ISREG(b.st_mode))
        return kOtherFiles;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? kOneFile : kOtherFiles;
}

namespace {

// Whether `folder` is one whose entries name the process's own descriptors,
// compared once every link is followed (on Linux /dev/fd and /proc/self/fd
// are both /proc/PID/fd, and /proc/thread-self/fd the run's own thread's
// /proc/PID/task/PID/fd).
bool is_descriptor_folder(const char *folder)
{
    char real[PATH_MAX], own[PATH_MAX];
    if (realpath(folder, real) == NULL)
        return false;
    static const char *const kFolders[] = {"/proc/self/fd", "/dev/fd", "/proc/thread-self/fd"};
    for (const char *name : kFolders)
        if (realpath(name, own) != NULL && strcmp(real, own) == 0)
            return true;
    return false;
}

// The descriptor that the entry `last` of a descriptor folder names: its
// decimal number, with no sign and no leading zero (the kernel's own
// spelling), or -1 when it is none.
int descriptor_number(const char *last)
{
    if (*last == '\0' || strspn(last, "0123456789") != strlen(last) || (last[0] == '0' && last[1] != '\0'))
        return -1;
    long long n = 0;
    for (const char *p = last; *p != '\0'; ++p)
        if ((n = n * 10 + (*p - '0')) > INT_MAX)
            return -1;
    return int(n);
}

}  // namespace

// Symbolic links are followed by hand, up to a bound, each target read whole
// and terminated, a relative one taken from the link's own folder, and the
// walk stops at the first name whose folder is a descriptor folder and whose
// last part is a number: on Linux following that link would open the file
// anew. A number that names no descriptor the caller gave is refused.
int descriptor_named(const char *path)
{
    char name[PATH_MAX];
    if (strlen(path) >= sizeof name)
        return -1;
    strcpy(name, path);
    for (int links = 0; links < 40; ++links) {
        char *slash = strrchr(name, '/');
        const char *last = slash != NULL ? slash + 1 : name;
        char folder[PATH_MAX];
        if (slash == NULL)
            strcpy(folder, ".");
        else if (slash == name)
            strcpy(folder, "/");
        else
            snprintf(folder, sizeof folder, "%.*s", int(slash - name), name);
        if (*last != '\0' && strspn(last, "0123456789") == strlen(last) && is_descriptor_folder(folder)) {
            const int fd = descriptor_number(last);
            return fd >= 0 && !is_own(fd) && fcntl(fd, F_GETFD) != -1 ? fd : kRefusedDescriptor;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(name, target, sizeof target - 1);
        if (n <= 0)
            return -1;
        target[n] = '\0';
        if (target[0] == '/' || slash == NULL) {
            strcpy(name, target);
        } else {
            char joined[2 * PATH_MAX + 2];
            snprintf(joined, sizeof joined, "%s/%s", folder, target);
            if (strlen(joined) >= sizeof name)
                return -1;
            strcpy(name, joined);
        }
    }
    return -1;
}

long long file_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return (long long)st.st_size;
}

bool may_wait(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(fd));
}
