// The terminal on POSIX systems: messages on standard error, the password
// asked at /dev/tty, the progress line, and the signal handlers that undo
// both before the process ends.
#include "../platform.h"

#include "blowfish.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What a signal handler must undo before the process ends: a terminal with
// its echo off, a progress line on the screen. A handler can reach nothing
// else, hence these few statics.
volatile sig_atomic_t g_tty = -1;  // the terminal while its echo is off
struct termios g_saved;            // its settings as found
struct termios g_quiet;            // the same with echo off
const char *volatile g_prompt = NULL;  // the question asked, shown again after Ctrl-Z and fg
volatile sig_atomic_t g_progress_width = 0;  // columns of the progress line shown

// A progress line is at most this wide, and one column short of its
// terminal's width, so that it never wraps; on a terminal too narrow for the
// shortest useful line there is none.
const size_t kProgressWidth = 78;
const size_t kProgressNarrowest = 20;

// Every signal whose default ends the process and that a handler may catch:
// those a user, a shell, job control or a resource limit sends, those that
// report a fault (they would dump core, but the core size is 0), and the
// real-time ones, counted at run time (the C library keeps the first few for
// itself). Ctrl-Z (SIGTSTP) is handled apart; SIGKILL cannot be caught.
const int kClassicEnding[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
    SIGXFSZ, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS,
#if defined(SIGIO)
    SIGIO,
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
#if defined(SIGLOST) && (!defined(SIGPWR) || SIGLOST != SIGPWR)
    SIGLOST,
#endif
};
const size_t kClassicCount = sizeof kClassicEnding / sizeof kClassicEnding[0];
#if defined(SIGRTMIN) && defined(SIGRTMAX)
const size_t kMostEnding = kClassicCount + 64;
#else
const size_t kMostEnding = kClassicCount;
#endif
int g_ending[kMostEnding];
size_t g_ending_count = 0;
struct sigaction g_previous[kMostEnding];
struct sigaction g_previous_stop;
int g_armed = 0;  // users of the handlers: the terminal, progress
bool g_progress = false;  // the handlers armed for a progress line drawn

// Writes all of `text`; async-signal-safe.
void write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= size_t(n);
    }
}

// Blanks the progress line and `extra` columns after it; async-signal-safe:
// write(2) only.
void clear_progress_line(int extra = 0)
{
    int width = g_progress_width;
    if (width <= 0)
        return;
    width += extra;
    char blank[kProgressWidth + 4];
    blank[0] = '\r';
    for (int i = 1; i <= width; ++i)
        blank[i] = ' ';
    blank[width + 1] = '\r';
    g_progress_width = 0;
    ssize_t ignored = write(STDERR_FILENO, blank, size_t(width) + 2);
    (void)ignored;
}

// Puts the terminal's settings back as found. SIGTTOU is blocked meanwhile: a
// tool in a background job (stopped at the prompt, then killed) would
// otherwise be stopped again by the very change that restores the terminal.
// Async-signal-safe.
void restore_terminal()
{
    if (g_tty < 0)
        return;
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(g_tty, TCSANOW, &g_saved);
    sigprocmask(SIG_SETMASK, &previous, NULL);
}

// Installed with SA_RESETHAND | SA_NODEFER: the disposition is already the
// default again here and the signal is not blocked, so raising it ends the
// process at once, by the signal, as if no handler had been there.
void on_ending_signal(int sig)
{
    restore_terminal();
    clear_progress_line(2);  // and the ^C a terminal echoes after it
    raise(sig);
}

// Ctrl-Z at the prompt: the shell gets the terminal back as it was; when the
// tool is continued in the foreground, the echo goes off again and the
// question shows again, since the shell has written on the line since.
void on_stop_signal(int sig)
{
    const int saved_errno = errno;
    restore_terminal();
    raise(sig);  // stopped here until SIGCONT
    struct sigaction again = g_previous_stop;
    again.sa_handler = on_stop_signal;
    again.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&again.sa_mask);
    sigaction(sig, &again, NULL);
    if (g_tty >= 0) {
        // Continued in the background, this stops the job on SIGTTOU until fg.
        tcsetattr(g_tty, TCSANOW, &g_quiet);
        const char *prompt = g_prompt;
        if (prompt != NULL)
            write_all(g_tty, prompt, strlen(prompt));
    }
    errno = saved_errno;
}

// Catches a signal unless it was ignored when the tool started (nohup, a
// background job of a script), which it stays.
void catch_signal(int sig, void (*handler)(int), struct sigaction *previous)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, NULL, previous);
    if (previous->sa_handler != SIG_IGN)
        sigaction(sig, &sa, NULL);
}

// Fills g_ending: the classic signals, then SIGRTMIN to SIGRTMAX.
void list_ending_signals()
{
    size_t n = 0;
    for (; n < kClassicCount; ++n)
        g_ending[n] = kClassicEnding[n];
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && n < kMostEnding; ++sig)
        g_ending[n++] = sig;
#endif
    g_ending_count = n;
}

void arm_signals(bool with_stop)
{
    if (g_armed++ == 0) {
        list_ending_signals();
        for (size_t i = 0; i < g_ending_count; ++i)
            catch_signal(g_ending[i], on_ending_signal, &g_previous[i]);
    }
    if (with_stop)
        catch_signal(SIGTSTP, on_stop_signal, &g_previous_stop);
}

void disarm_signals(bool with_stop)
{
    if (with_stop)
        sigaction(SIGTSTP, &g_previous_stop, NULL);
    if (--g_armed == 0)
        for (size_t i = 0; i < g_ending_count; ++i)
            sigaction(g_ending[i], &g_previous[i], NULL);
}

}  // namespace

void say(const char *text, const char *separator, const char *detail)
{
    clear_progress_line();
    fprintf(stderr, "quarnel: %s%s%s\n", text, separator, detail);
}

bool print_out(const char *text) { return fputs(text, stdout) >= 0 && fflush(stdout) == 0; }

bool terminal_open()
{
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0) {
        close(fd);
        return false;
    }
    g_saved = settings;
    g_quiet = settings;
    // ECHONL would still echo the line feed; the tool writes its own.
    g_quiet.c_lflag &= ~tcflag_t(ECHO | ECHONL);
    g_tty = fd;
    arm_signals(true);
    // Flushed: what was typed before the prompt showed (and echoed) is no answer.
    if (tcsetattr(fd, TCSAFLUSH, &g_quiet) != 0) {
        terminal_close();
        return false;
    }
    return true;
}

Answer terminal_ask(const char *prompt, char line[kPasswordBuffer])
{
    const int fd = g_tty;
    g_prompt = prompt;
    write_all(fd, prompt, strlen(prompt));
    // Byte by byte, so nothing after the line is taken from the terminal.
    size_t length = 0;
    bool any = false, whole = false;
    Answer answer = kAnswered;
    int error = 0;
    char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;  // Ctrl-Z and back
        if (n < 0) {
            answer = kReadFailed;
            error = errno;
            break;
        }
        if (n == 0) {
            if (!any)
                answer = kEndOfInput;
            break;
        }
        any = true;
        if (c == '\n') {
            whole = true;
            break;
        }
        if (length < kPasswordBuffer - 1)
            line[length++] = c;
    }
    // As for -k: a CR is dropped only from a line that fitted with its LF.
    if (whole && length > 0 && length < kPasswordBuffer - 1 && line[length - 1] == '\r')
        --length;
    line[length] = '\0';
    bf_wipe(&c, sizeof c);
    g_prompt = NULL;
    write_all(fd, "\n", 1);
    errno = error;
    return answer;
}

void terminal_close()
{
    const int fd = g_tty;
    restore_terminal();
    g_tty = -1;
    disarm_signals(true);
    close(fd);
}

bool progress_begin()
{
    return isatty(STDERR_FILENO) != 0;
}

void progress_show(const char *text)
{
    // The width now, as the terminal may have been resized since the last line.
    size_t room = kProgressWidth;
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size_t(size.ws_col) - 1 < room)
        room = size_t(size.ws_col) - 1;
    if (room < kProgressNarrowest) {
        clear_progress_line();
        return;
    }
    char line[kProgressWidth + 2];
    size_t length = strlen(text);
    if (length > room)
        length = room;
    line[0] = '\r';
    memcpy(line + 1, text, length);
    // Spaces over what is left of a longer line before it.
    size_t width = length;
    for (; width < size_t(g_progress_width); ++width)
        line[1 + width] = ' ';
    // The handlers that clear the line, armed when it is first drawn: most
    // runs end before that, and arming costs two calls for each of some 50
    // signals.
    if (!g_progress) {
        arm_signals(false);
        g_progress = true;
    }
    write_all(STDERR_FILENO, line, 1 + width);
    g_progress_width = int(length);
}

void progress_end()
{
    clear_progress_line();
    if (g_progress)
        disarm_signals(false);
    g_progress = false;
}
