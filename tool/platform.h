// What quarnel's run needs from the platform, and what the run gives it back.
//
// quarnel.cpp holds the run (options, password, stream loop) and nothing that
// differs by platform. Each platform has one source file, chosen by the build
// (platform_posix.cpp, platform_win32.cpp), that defines every call below and
// the program's entry point, which hands the arguments to quarnel() as byte
// strings. A port is one new file.
#ifndef QUARNEL_TOOL_PLATFORM_H
#define QUARNEL_TOOL_PLATFORM_H

#include <stddef.h>
#include <stdio.h>

const size_t kPasswordBuffer = 448;
const size_t kKeyBytes = 56;  // how much of the password becomes the key

// ---- The run (quarnel.cpp), for the entry point ----

// Acts on the options in `argv` (byte strings; on Windows WTF-8), then runs the
// stream loop. Returns the exit status, every failure reported; `key` holds
// the password on return and is the caller's to wipe. Standard input and
// output must already carry raw bytes.
int quarnel(int argc, char **argv, char key[kPasswordBuffer]);

// The one place a password becomes the key: the first 448 bytes of the
// zero-terminated `password`, the rest of `key` zero, then a terminator at
// byte 56. The key is the zero-terminated string left in `key`.
void take_password(char key[kPasswordBuffer], const char *password);

// ---- Messages ----

// Writes "quarnel: ", the three parts and a line feed to standard error, every
// character of a path shown as it is (on a Windows console through the wide
// interface; redirected, in the bytes given).
void say(const char *text, const char *separator = "", const char *detail = "");

// ---- Files ----

// Opens `path` for reading bytes; null on failure.
FILE *open_read(const char *path);

// Opens `path` for writing, created if missing and not emptied; the
// descriptor, or -1 on failure.
int open_write(const char *path);

// Empties the file open on `fd`; false on failure.
bool empty_file(int fd);

// A byte stream over `fd`, which it then owns; null on failure.
FILE *stream_of(int fd);

// What a file is, whatever the name that reached it: the platform's two
// numbers for a file on disk (device and inode; volume and file index).
// Anything else (a terminal, a console, a pipe, a device) is not `known` and
// is never the same file as another.
struct FileId {
    bool known;
    unsigned long long volume;
    unsigned long long index;
};

// The identity of the file open on `fd`; not `known` when it is no file on
// disk or cannot be told.
FileId id_of(int fd);

// ---- The password's bytes ----

// The key bytes of a -p argument, through take_password. Where arguments are
// bytes they are taken as they are; on Windows they are the argument's
// characters in the ANSI code page, and a character that page cannot hold
// exactly refuses the password (false, `key` untouched). Wipes every copy it
// makes but not `argument`.
bool password_bytes(const char *argument, char key[kPasswordBuffer]);

#endif
