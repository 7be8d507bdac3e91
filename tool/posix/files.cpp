// Files on POSIX systems: paths are byte strings, taken as they are, and a
// file is known by its device and inode.
#include "../platform.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *open_read(const char *path) { return fopen(path, "rb"); }

int open_write(const char *path) { return open(path, O_WRONLY | O_CREAT, 0666); }

bool empty_file(int fd) { return ftruncate(fd, 0) == 0; }

FILE *stream_of(int fd) { return fdopen(fd, "wb"); }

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
// are both /proc/PID/fd).
bool is_descriptor_folder(const char *folder)
{
    char real[PATH_MAX], own[PATH_MAX];
    if (realpath(folder, real) == NULL)
        return false;
    static const char *const kFolders[] = {"/proc/self/fd", "/dev/fd"};
    for (const char *name : kFolders)
        if (realpath(name, own) != NULL && strcmp(real, own) == 0)
            return true;
    return false;
}

}  // namespace

// Symbolic links are followed by hand, up to a bound, and the walk stops at
// the first name whose folder is a descriptor folder and whose last part is a
// number: on Linux following that link would open the file anew.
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
        if (*last != '\0' && strspn(last, "0123456789") == strlen(last) && strlen(last) < 9 &&
            is_descriptor_folder(folder))
            return atoi(last);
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
