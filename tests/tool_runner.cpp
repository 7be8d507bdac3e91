#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

// A run still going after this long is killed, so that a hang fails its own
// test: generous, as the slowest run of the suite (under Wine, under a
// sanitizer) ends in seconds.
static const int kRunSeconds = 60;

std::string read_file(const std::string &path)
{
    std::ifstream f(std::filesystem::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

WipeLog read_wipe_log(const std::string &path)
{
    WipeLog log;
    std::istringstream lines(read_file(path));
    std::size_t size;
    std::string address;
    while (lines >> size >> address) {
        ++log.wipes[size];
        log.buffers[size].insert(address);
    }
    return log;
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string program_path(const std::string &name, const char *suffix)
{
    const char *dir = std::getenv("QUARNEL_DIR");
    EXPECT_NE(dir, nullptr) << "QUARNEL_DIR is not set";
    return std::string(dir ? dir : ".") + "/" + name + suffix;
}

const char *tool_emulator()
{
    const char *emulator = std::getenv("QUARNEL_EMULATOR");
    return emulator != nullptr && *emulator != '\0' ? emulator : nullptr;
}

static void set_fail_alloc(int n)
{
    const std::string value = n > 0 ? std::to_string(n) : "";
#if defined(_WIN32)
    _putenv_s("QUARNEL_FAIL_ALLOC", value.c_str());
#else
    // The seam build also reports every block released holding data.
    if (n > 0) {
        setenv("QUARNEL_FAIL_ALLOC", value.c_str(), 1);
        setenv("QUARNEL_REPORT_DIRTY", "1", 1);
    } else {
        unsetenv("QUARNEL_FAIL_ALLOC");
        unsetenv("QUARNEL_REPORT_DIRTY");
    }
#endif
}

#if defined(_WIN32)
static std::wstring wide_of(const std::string &utf8)
{
    std::wstring wide(utf8.size() + 1, L'\0');
    wide.resize(std::size_t(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0],
                                                int(wide.size()))) - 1);
    return wide;
}

// Runs `command` (the program and its arguments, quoted) with its standard
// streams on the files `in`, `out` and `err`, as cmd's redirections open them,
// and with no console at all (DETACHED_PROCESS): a run without -p or -k finds
// no console to ask at and gives the usage line, even when the suite itself
// runs in one. Returns the exit code, or -1.
static int run_without_console(const std::string &command, const std::string &in, const std::string &out,
                               const std::string &err, const Streams &streams)
{
    const DWORD bound = DWORD(streams.time_out > 0 ? streams.time_out : kRunSeconds) * 1000;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // cmd opens a file for standard input without sharing it for writing,
    // and >> opens one for appending.
    const bool append = !streams.out_append.empty();
    HANDLE files[3] = {
        CreateFileW(wide_of(in).c_str(), GENERIC_READ, append ? share : FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                    0, nullptr),
        append ? CreateFileW(wide_of(streams.out_append).c_str(), FILE_APPEND_DATA, share, &inherit, OPEN_ALWAYS, 0,
                             nullptr)
               : CreateFileW(wide_of(out).c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr),
        streams.err_append.empty()
            ? CreateFileW(wide_of(err).c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr)
            : CreateFileW(wide_of(streams.err_append).c_str(), FILE_APPEND_DATA, share, &inherit, OPEN_ALWAYS, 0,
                          nullptr)};
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // A closed stream is no handle at all.
    startup.hStdInput = streams.closed[0] ? nullptr : files[0];
    startup.hStdOutput = streams.closed[1] ? nullptr : files[1];
    startup.hStdError = streams.closed[2] ? nullptr : files[2];
    // The command line in UTF-16, as a user's shell passes it on.
    std::wstring line = wide_of(command);
    PROCESS_INFORMATION process = {};
    int code = -1;
    if (files[0] != INVALID_HANDLE_VALUE && files[1] != INVALID_HANDLE_VALUE && files[2] != INVALID_HANDLE_VALUE &&
        CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                       &process)) {
        DWORD exit_code = 0;
        if (WaitForSingleObject(process.hProcess, bound) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
        } else if (GetExitCodeProcess(process.hProcess, &exit_code)) {
            code = int(exit_code);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    for (HANDLE h : files)
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    return code;
}

static bool under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A path as the Unix side reads it: Wine's Z: drive is the Unix root.
static std::string unix_path(std::string path)
{
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':')
        path.erase(0, 2);
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

static std::string shell_quoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

static std::string backslashed(std::string path)
{
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Runs the program by a shell's redirections, as a user does under Wine: the
// Unix shell (its standard handles are then Unix descriptors that Wine hands
// on), or cmd. Wine gives no exit code for a Unix process, so the shell
// writes it to a file, which is waited for. Returns the exit code, or -1.
static int run_through_shell(const std::string &program, const std::vector<std::string> &args,
                             const std::string &dir, const std::string &in, const std::string &out,
                             const std::string &err, const Streams &streams)
{
    const std::string status_file = dir + "/status.txt";
    std::filesystem::remove(status_file);
    std::string words;
    for (const std::string &a : args)
        words += " " + (streams.shell == Streams::kUnixShell ? shell_quoted(a) : "\"" + a + "\"");
    const bool append = !streams.out_append.empty();
    const std::string err_redirection = streams.err_append.empty() ? " 2> " : " 2>> ";
    const std::string err_file = streams.err_append.empty() ? err : streams.err_append;
    std::string command;
    if (streams.shell == Streams::kUnixShell) {
        std::string more;
        if (!streams.fd3_append.empty())
            more += " " + std::to_string(streams.extra_fd) + ">> " + shell_quoted(streams.fd3_append);
        for (int fd = 0; fd < 3; ++fd)
            if (streams.closed[fd])
                more += " " + std::to_string(fd) + ">&-";
        command = "\"${WINE:-wine}\" " + shell_quoted(unix_path(program)) + words + " < " + shell_quoted(in) +
                  (append ? " >> " + shell_quoted(streams.out_append) : " > " + shell_quoted(out)) + err_redirection +
                  shell_quoted(err_file) + more + "\necho $? > " + shell_quoted(status_file + ".part") + " && mv " +
                  shell_quoted(status_file + ".part") + " " + shell_quoted(status_file) + "\n";
    } else {
        command = "@\"" + backslashed(program) + "\"" + words + " < \"" + backslashed(in) + "\"" +
                  (append ? " >> \"" + backslashed(streams.out_append) + "\"" : " > \"" + backslashed(out) + "\"") +
                  err_redirection + "\"" + backslashed(err_file) + "\"\r\n@echo %ERRORLEVEL% > \"" + backslashed(status_file) + "\"\r\n";
    }
    const std::string script = dir + (streams.shell == Streams::kUnixShell ? "/run.sh" : "/run.bat");
    write_file(script, command);
    std::wstring line = wide_of(streams.shell == Streams::kUnixShell ? "Z:\\bin\\sh " + script
                                                                     : "cmd /c \"" + backslashed(script) + "\"");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // cmd without a console of its own would hand its redirections on badly.
    const DWORD flags = streams.shell == Streams::kCmd ? CREATE_NO_WINDOW : DETACHED_PROCESS;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // A generous bound, to catch a hang; no speed is asserted.
    for (int i = 0; i < 1200 && !std::filesystem::exists(status_file); ++i)
        Sleep(100);
    const std::string status = read_file(status_file);
    return status.empty() ? -1 : std::atoi(status.c_str());
}
#else
// As system(), but the shell starts a session of its own, with no controlling
// terminal: a run without -p or -k finds no terminal to ask at and gives the
// usage line, even when the suite itself was started from one. After
// `seconds` the session's processes are killed, and the status is -1.
static int system_without_terminal(const std::string &command, int seconds = kRunSeconds)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setsid();
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    long waited_us = 0, step_us = 200;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (waited_us > seconds * 1000000L) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        const struct timespec pause = {0, step_us * 1000};
        nanosleep(&pause, nullptr);
        waited_us += step_us;
        if (step_us < 10000)
            step_us *= 2;
    }
}
#endif

const char *unix_shell_here()
{
#if defined(_WIN32)
    return under_wine() ? nullptr : "no Unix shell on Windows itself";
#else
    return nullptr;
#endif
}

std::string unix_shell_words(const std::string &program)
{
#if defined(_WIN32)
    return "\"${WINE:-wine}\" " + shell_quoted(unix_path(program));
#else
    const char *emulator = tool_emulator();
    return std::string(emulator != nullptr ? emulator : "") + " '" + program + "'";
#endif
}

int run_unix_script(const std::string &script, const std::string &dir)
{
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/script.sh";
#if defined(_WIN32)
    const std::string status_file = dir + "/script-status.txt";
    std::filesystem::remove(status_file);
    write_file(path, "(\n" + script + "\n)\necho $? > " + shell_quoted(status_file + ".part") + " && mv " +
                         shell_quoted(status_file + ".part") + " " + shell_quoted(status_file) + "\n");
    std::wstring line = wide_of("Z:\\bin\\sh " + path);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int i = 0; i < kRunSeconds * 10 && !std::filesystem::exists(status_file); ++i)
        Sleep(100);
    const std::string status = read_file(status_file);
    return status.empty() ? -1 : std::atoi(status.c_str());
#else
    write_file(path, script + "\n");
    const int raw = system_without_terminal("sh '" + path + "'");
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
}

const char *shell_not_here(Streams::Shell shell)
{
    if (shell == Streams::kTheTest)
        return nullptr;
#if defined(_WIN32)
    return under_wine() ? nullptr : "a run through a shell's redirections is made under Wine only";
#else
    return "a run through a shell's redirections under Wine, for a Windows build";
#endif
}

ToolRun run_tool(const std::string &program, const std::vector<std::string> &args,
                 const std::string &input, const std::string &dir, int fail_alloc, const Streams &streams)
{
    std::filesystem::create_directories(dir);
    const std::string in = dir + "/stdin.bin", out = dir + "/stdout.bin", err = dir + "/stderr.txt";
    write_file(in, input);

    std::string command = "\"" + program + "\"";
    if (const char *emulator = tool_emulator())
        command = std::string(emulator) + " " + command;
    for (const std::string &a : args)
        command += " \"" + a + "\"";

    set_fail_alloc(fail_alloc);
#if defined(_WIN32)
    const int raw = streams.shell == Streams::kTheTest ? run_without_console(command, in, out, err, streams)
                                                       : run_through_shell(program, args, dir, in, out, err, streams);
#else
    command += " < \"" + in + "\"";
    command += streams.err_append.empty() ? " 2> \"" + err + "\"" : " 2>> \"" + streams.err_append + "\"";
    command += streams.out_append.empty() ? " > \"" + out + "\"" : " >> \"" + streams.out_append + "\"";
    // The shell redirects descriptors 0 to 9 only: a higher one is opened
    // here and inherited.
    int inherited = -1;
    if (!streams.fd3_append.empty() && streams.extra_fd <= 9)
        command += " " + std::to_string(streams.extra_fd) + ">> \"" + streams.fd3_append + "\"";
    else if (!streams.fd3_append.empty()) {
        const int file = open(streams.fd3_append.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        inherited = file >= 0 ? dup2(file, streams.extra_fd) : -1;  // the copy is inherited
        if (file >= 0)
            close(file);
    }
    for (int fd = 0; fd < 3; ++fd)
        if (streams.closed[fd])
            command += " " + std::to_string(fd) + ">&-";
    // What the test's own process may have open (a pipe of CTest's) is no
    // descriptor a user's shell hands on: 3 to 9 are closed but the one given.
    for (int fd = 3; fd <= 9; ++fd)
        if (streams.fd3_append.empty() || fd != streams.extra_fd)
            command += " " + std::to_string(fd) + ">&-";
    const int raw = system_without_terminal(command, streams.time_out > 0 ? streams.time_out : kRunSeconds);
    if (inherited >= 0)
        close(inherited);
#endif
    set_fail_alloc(0);

    ToolRun run;
#if defined(_WIN32)
    run.status = raw;
#else
    run.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
#endif
    run.out = read_file(out);
    run.err = streams.err_append.empty() ? read_file(err) : "";
#if defined(_WIN32)
    // Standard error stays a text stream there, which ends lines with CR LF.
    for (std::size_t at; (at = run.err.find("\r\n")) != std::string::npos;)
        run.err.erase(at, 1);
#endif
    return run;
}
