// Runs a program of the kit with a pseudo-terminal as its controlling
// terminal, the way a user at a terminal starts it: the test types at the
// terminal, reads what appears there, and feeds or drains the standard
// streams that are not the terminal. POSIX only.
#ifndef QUARNEL_TESTS_PTY_RUNNER_H
#define QUARNEL_TESTS_PTY_RUNNER_H

#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

// Where each standard stream of the program goes: a path names a file (the
// input read from it, the output created), "" a pipe to or from the test for
// standard input and output, and the terminal for standard error.
struct PtyStreams {
    std::string in;
    std::string out;
    std::string err;
};

struct PtySession {
    pid_t pid = -1;
    int master = -1;     // the test's end of the terminal
    int terminal = -1;   // the program's end, kept open to read its settings
    struct termios before = {};  // the terminal's settings before the program started
    int to_in = -1;      // standard input's pipe, when it is one
    int from_out = -1;   // standard output's pipe, when it is one
    std::string screen;  // everything written on the terminal so far
    std::string out;     // everything read from standard output's pipe

    PtySession() = default;
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;
    ~PtySession();  // kills a program still running and closes every end
};

// Starts `program` with `args` in a new session whose controlling terminal is
// a fresh pseudo-terminal with the system's default settings, through the
// emulator where the kit's programs run under one (tool_emulator). The
// terminal's settings are in `s.before` once it is made, before the program
// can change them. The keys `typed_ahead` (text and line feeds) are typed at
// the terminal, and their echo read, before the program starts, as a user
// types ahead of a prompt. `size`, when given, is
// the terminal's size from the start. False on failure.
bool pty_start(PtySession &s, const std::string &program, const std::vector<std::string> &args,
               const PtyStreams &streams, const std::string &typed_ahead = "",
               const struct winsize *size = nullptr);

// Reads the terminal (and drains standard output's pipe) for `seconds`, or
// until `text` has appeared on the screen when it is not empty. Returns
// whether `text` has appeared. `out_room` bounds what is read from the pipe
// meanwhile (-1: all there is), so a test can make the program wait on it.
bool pty_pump(PtySession &s, double seconds, const std::string &text = "", long out_room = -1);

// Types `keys` at the terminal.
void pty_type(PtySession &s, const std::string &keys);

// Writes `bytes` to standard input's pipe, reading the terminal meanwhile.
void pty_feed(PtySession &s, const std::string &bytes);

// Ends standard input's pipe, reads everything until the program exits (killed
// after `seconds`), then everything it wrote (for up to `seconds` more), and
// returns its wait status.
int pty_finish(PtySession &s, double seconds = 60);

// The terminal's settings now, as the program's end sees them.
struct termios pty_settings(const PtySession &s);
bool same_settings(const struct termios &a, const struct termios &b);

#endif
