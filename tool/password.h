// The password: how a -k file's first line and an answer at the terminal
// become the key, and what refuses them.
//
// Every way in ends in take_password (declared in platform.h, defined in
// password.cpp), the one place a password becomes the key; the platform's -p
// bytes reach it too. It owns the prompt's questions, the comparison of the
// two answers and their refusals ("empty password", "the passwords differ",
// ...), and wipes every copy of a password it makes. It opens no file (the
// terminal is the platform's), closes none, and knows nothing of options: the
// run gives it the -k file already open, and says whether it enciphers.
#ifndef QUARNEL_TOOL_PASSWORD_H
#define QUARNEL_TOOL_PASSWORD_H

#include "platform.h"

#include <stdio.h>

// Why a password with characters the ANSI code page cannot hold is refused,
// given with -p or typed (Windows).
extern const char kNotInCodePageMessage[];

// Reads the first line of `file` as a password into `key`: the bytes before
// the first LF, less one CR just before it. Byte by byte from the descriptor,
// so nothing past the line is read (a pipe's data stays for the input) and no
// stdio buffer ever holds a byte of it: even an unbuffered stream keeps the
// last byte it read in a one-byte buffer inside the FILE, which fclose frees
// unwiped. A line that does not fit the buffer is cut, as only its first 56
// bytes count. Returns 0, or the errno of a read error with `key` unchanged.
int take_password_line(FILE *file, char key[kPasswordBuffer]);

// Neither -p nor -k: the password is asked for at the terminal, twice when
// enciphering, as a mistyped one would make the cipher text undecipherable.
// With no terminal to ask at, the usage line, as ever. Returns 0 with the key
// in `key`, else the exit status, every failure reported once the terminal is
// itself again.
int ask_password(int encrypt, char key[kPasswordBuffer]);

#endif
