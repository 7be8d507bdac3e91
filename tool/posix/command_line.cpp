// The command line on POSIX systems: arguments and a -p password are byte
// strings, taken as they are, and argv is the memory that ps shows.
#include "../platform.h"

#include "blowfish.h"

#include <string.h>

void hide_argument(char **argv, int index, size_t offset)
{
    char *rest = argv[index] + offset;
    const size_t length = strlen(rest);
    bf_wipe(rest, length);
    memset(rest, '*', length);
}

bool password_bytes(const char *argument, char key[kPasswordBuffer])
{
    take_password(key, argument);
    return true;
}
