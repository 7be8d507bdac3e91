#include "pty_runner.h"

#include "tool_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// One poll of the terminal and the output pipe, for up to `ms`.
void pump_once(PtySession &s, int ms, long &out_room)
{
    struct pollfd fds[2] = {{s.master, POLLIN, 0}, {s.from_out, POLLIN, 0}};
    const nfds_t count = (s.from_out >= 0 && out_room != 0) ? 2 : 1;
    if (poll(fds, count, ms) <= 0)
        return;
    char buffer[65536];
    if (fds[0].revents & POLLIN) {
        const ssize_t n = read(s.master, buffer, sizeof buffer);
        if (n > 0)
            s.screen.append(buffer, size_t(n));
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
        const size_t want = out_room < 0 ? sizeof buffer : std::min(sizeof buffer, size_t(out_room));
        const ssize_t n = read(s.from_out, buffer, want);
        if (n > 0) {
            s.out.append(buffer, size_t(n));
            if (out_room > 0)
                out_room -= n;
        } else if (n == 0) {
            close_fd(s.from_out);
        }
    }
}

// Writes all of `bytes` to `fd`, one end of the terminal.
void pty_type_at(int fd, const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += std::size_t(n);
        else if (errno != EINTR)
            return;
    }
}

}  // namespace

PtySession::~PtySession()
{
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int *fd : {&master, &terminal, &to_in, &from_out})
        close_fd(*fd);
}

bool pty_start(PtySession &s, const std::string &program, const std::vector<std::string> &args,
               const PtyStreams &streams, const std::string &typed_ahead, const struct winsize *size)
{
    // A program that ends early must not end the test with it.
    signal(SIGPIPE, SIG_IGN);
    s.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0)
        return false;
    const char *name = ptsname(s.master);
    if (name == nullptr)
        return false;
    const std::string terminal_name = name;
    s.terminal = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (s.terminal < 0 || tcgetattr(s.terminal, &s.before) != 0 || (streams.in.empty() && pipe(in_pipe) != 0) ||
        (streams.out.empty() && pipe(out_pipe) != 0) || (size != nullptr && ioctl(s.master, TIOCSWINSZ, size) != 0))
        return false;

    // Under an emulator the shell starts the program through it, the
    // emulator's words as they are and the program's arguments untouched.
    const char *emulator = tool_emulator();
    const std::string through = emulator ? std::string("exec ") + emulator + " \"$@\"" : "";
    std::vector<char *> argv;
    if (emulator)
        for (const char *word : {"/bin/sh", "-c", through.c_str(), "sh"})
            argv.push_back(const_cast<char *>(word));
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // The terminal takes typed keys in its own time, later on a busy machine:
    // until it has, the program's first flush could discard them unechoed.
    // Their echo (the default settings echo a line feed as CR LF) shows that
    // it has.
    pty_type(s, typed_ahead);
    std::string echo;
    for (const char c : typed_ahead)
        echo += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (!echo.empty() && !pty_pump(s, 60, echo))
        return false;
    s.pid = fork();
    if (s.pid < 0)
        return false;
    if (s.pid == 0) {
        // A session of its own, with the terminal as its controlling one.
        setsid();
        const int tty = open(terminal_name.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
            _exit(126);
        const int in = streams.in.empty() ? in_pipe[0] : open(streams.in.c_str(), O_RDONLY);
        const int out = streams.out.empty() ? out_pipe[1]
                                            : open(streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = streams.err.empty() ? tty
                                            : open(streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 256; ++fd)
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        s.to_in = in_pipe[1];
    }
    if (out_pipe[1] >= 0) {
        close(out_pipe[1]);
        s.from_out = out_pipe[0];
    }
    return true;
}

bool pty_pump(PtySession &s, double seconds, const std::string &text, long out_room)
{
    const double end = now() + seconds;
    for (;;) {
        if (!text.empty() && s.screen.find(text) != std::string::npos)
            return true;
        const double left = end - now();
        if (left <= 0)
            return text.empty();
        pump_once(s, int(left * 1000) + 1, out_room);
    }
}

void pty_type(PtySession &s, const std::string &keys) { pty_type_at(s.master, keys); }

void pty_feed(PtySession &s, const std::string &bytes)
{
    long room = -1;
    for (std::size_t done = 0; done < bytes.size();) {
        struct pollfd fd = {s.to_in, POLLOUT, 0};
        if (poll(&fd, 1, 10) > 0) {
            const ssize_t n = write(s.to_in, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += std::size_t(n);
            else if (errno != EINTR && errno != EAGAIN)
                return;
        }
        pump_once(s, 0, room);
    }
}

int pty_finish(PtySession &s, double seconds)
{
    close_fd(s.to_in);
    const double end = now() + seconds;
    int status = 0;
    long room = -1;
    for (;;) {
        const pid_t done = waitpid(s.pid, &status, WNOHANG);
        if (done == s.pid)
            break;
        if (now() > end) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &status, 0);
            break;
        }
        pump_once(s, 20, room);
    }
    // What the program wrote before it ended. The terminal hands it to the
    // test's end in its own time, later on a busy machine, so a mark written
    // on the program's end now arrives after all of it; the pipe ends when
    // the program's last copy of it closes.
    static const std::string mark = "[pty_runner: the end]";
    pty_type_at(s.terminal, mark);
    const double drained = now() + seconds;
    while ((s.screen.find(mark) == std::string::npos || s.from_out >= 0) && now() < drained)
        pump_once(s, 20, room);
    const std::size_t at = s.screen.rfind(mark);
    if (at != std::string::npos)
        s.screen.erase(at, mark.size());
    close_fd(s.from_out);
    s.pid = -1;
    return status;
}

struct termios pty_settings(const PtySession &s)
{
    struct termios t;
    memset(&t, 0, sizeof t);
    tcgetattr(s.terminal, &t);
    return t;
}

bool same_settings(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}
