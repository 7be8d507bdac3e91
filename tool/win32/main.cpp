// The entry point on Windows.
#include "win32.h"

#include "blowfish.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include <string>
#include <vector>

// The command line in UTF-16, split by the C runtime's own rules; no argument
// passes through a code-page conversion on the way in.
int wmain(int argc, wchar_t **wargv)
{
    // A standard handle missing at start-up leaves its stream on no descriptor
    // (_file -2), where every read or write fails, and freopen refuses such a
    // stream. As on POSIX it is put on NUL first: NUL is made the stream's
    // own descriptor (0, 1 or 2, which the runtime keeps for them) and the
    // stream, whose layout msvcrt.dll fixes, is pointed at it. So is a
    // standard handle that reaches one of Wine's own files, where a Unix
    // shell closed the descriptor before it started Wine: the stream is closed.
    FILE *const standard[3] = {stdin, stdout, stderr};
    for (int fd = 0; fd < 3; ++fd) {
        const intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2 && h != 0 && !standard_is_wines_own(fd))
            continue;
        // The other way round (standard input for writing, the others for
        // reading), so that the run fails as soon as it reads or writes the
        // stream, as it would with no handle at all.
        const int null = _wopen(L"NUL", (fd == 0 ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
        if (null < 0 || _dup2(null, fd) != 0)
            return 1;
        _close(null);
        standard[fd]->_file = fd;
    }
    // Text mode would turn CR LF into LF and stop reading at 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);

    std::vector<std::string> args;
    args.reserve(size_t(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(wtf8_of(wargv[i]));
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(NULL);

    keep_command_line(argc, wargv);
    char key[kPasswordBuffer];
    const int status = quarnel(argc, argv.data(), key);
    bf_wipe(key, sizeof key);
    for (std::string &a : args)
        wipe(a);
    for (int i = 0; i < argc; ++i)
        bf_wipe(wargv[i], wcslen(wargv[i]) * sizeof(wchar_t));
    // The run's output is closed; standard error, which may hold a buffered
    // message, is flushed under its own lock alone.
    if (thread_was_left()) {
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), UINT(status));
    }
    return status;
}
