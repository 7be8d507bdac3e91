// quarnel's platform layer on POSIX systems: arguments, paths and passwords
// are byte strings, taken as they are.
#include "platform.h"

#include "blowfish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

void say(const char *text, const char *separator, const char *detail)
{
    fprintf(stderr, "quarnel: %s%s%s\n", text, separator, detail);
}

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

bool password_bytes(const char *argument, char key[kPasswordBuffer])
{
    take_password(key, argument);
    return true;
}

int main(int argc, char **argv)
{
    char key[kPasswordBuffer];
    const int status = quarnel(argc, argv, key);
    bf_wipe(key, sizeof key);
    return status;
}
