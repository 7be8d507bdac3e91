// The password (password.h): the key from a -k line or the terminal.
#include "password.h"

#include "blowfish.h"
#include "messages.h"
#include "platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

const char kNotInCodePageMessage[] =
    "the password has characters that the ANSI code page cannot hold; give it with -k from a file";

// The one place a password becomes the key, for -p and -k alike: strncpy's
// bounded copy into the 448-byte buffer (at most 448 bytes, the rest zero),
// then a terminator at byte 56. The key is the zero-terminated string left.
// Spelled out, as strncpy with a bound equal to the buffer draws a warning.
void take_password(char key[kPasswordBuffer], const char *password)
{
    size_t i = 0;
    for (; i < kPasswordBuffer && password[i] != '\0'; ++i)
        key[i] = password[i];
    memset(key + i, 0, kPasswordBuffer - i);
    key[kKeyBytes] = '\0';
}

int take_password_line(FILE *file, char key[kPasswordBuffer])
{
    char line[kPasswordBuffer];
    size_t length = 0;
    char c = 0;
    int error = 0;
    const int fd = fileno(file);
    while (length < kPasswordBuffer - 1) {
        const int got = int(read(fd, &c, 1));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno ? errno : EIO;
        if (got <= 0 || c == '\n')
            break;
        line[length++] = c;
    }
    if (error == 0) {
        if (c == '\n' && length > 0 && line[length - 1] == '\r')
            --length;
        line[length] = '\0';
        take_password(key, line);
    }
    bf_wipe(line, sizeof line);
    bf_wipe(&c, sizeof c);
    return error;
}

namespace {

const char kPrompt[] = "Password: ";
const char kPromptAgain[] = "Verify password: ";

}  // namespace

int ask_password(int encrypt, char key[kPasswordBuffer])
{
    if (!terminal_open())
        return usage();
    char first[kPasswordBuffer], again[kPasswordBuffer];
    Answer answer = terminal_ask(kPrompt, first);
    int error = errno;
    bool empty = answer == kAnswered && first[0] == '\0';
    if (answer == kAnswered && !empty && encrypt) {
        answer = terminal_ask(kPromptAgain, again);
        error = errno;
    }
    terminal_close();

    int status = 0;
    if (answer == kEndOfInput)
        status = fail("no password read");
    else if (answer == kReadFailed)
        status = fail_errno("read error", error);
    else if (answer == kNotInCodePage)
        status = fail(kNotInCodePageMessage);
    else if (empty)
        status = fail("empty password");
    else if (encrypt && strcmp(first, again) != 0)
        status = fail("the passwords differ");
    else
        take_password(key, first);
    bf_wipe(first, sizeof first);
    bf_wipe(again, sizeof again);
    return status;
}
