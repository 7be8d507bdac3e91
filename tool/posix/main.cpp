// The entry point on POSIX systems.
#include "posix.h"

#include "blowfish.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

int main(int argc, char **argv)
{
    // A standard stream closed at start-up is opened on /dev/null first, so
    // that no file the run opens takes its descriptor: a message written to
    // standard error would land in the output, cipher text in a key file. It
    // is opened the other way round (standard input for writing, the others
    // for reading), so that the run fails as soon as it reads or writes the
    // stream, with EBADF, as it would with the descriptor still closed.
    // The stand-in is the run's own descriptor, which no name of a descriptor
    // reaches: /dev/stdin then is an open failure, as natively with the
    // descriptor closed.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd)
            return 1;
        keep_own_descriptor(fd);
    }
    // No core file, whatever ends the run: it would hold the password and the
    // data in the clear. On Linux the process is also made non-dumpable, which
    // keeps other processes of the same user from attaching to it.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if defined(__linux__)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif

    char key[kPasswordBuffer];
    const int status = quarnel(argc, argv, key);
    bf_wipe(key, sizeof key);
    return status;
}
