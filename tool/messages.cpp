// The tool's messages (messages.h).
#include "messages.h"

#include "platform.h"

#include <stdio.h>
#include <string.h>

int usage()
{
    // puts adds the line feed itself, so the text carries none.
    puts("quarnel: [df] [-p passwd] [inputfile]");
    return 1;
}

int fail(const char *what)
{
    say(what);
    return 1;
}

// errno is not read here: ask_password saves it before terminal_close, which could change it.
int fail_errno(const char *what, int error)
{
    if (error == 0)
        return fail(what);
    say(what, ": ", strerror(error));
    return 1;
}

int fail_path(const char *what, const char *path)
{
    say(what, " ", path);
    return 1;
}
