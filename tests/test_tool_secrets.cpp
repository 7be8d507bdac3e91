// quarnel's secrets: a -p password leaving the process listing and the
// command line, no block of the C library's streams holding one, and every
// secret wiped to its full size.
#include "alloc_hooks.h"
#include "support.h"
#include "tool_cases.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
// The command line of another process, as a process listing reads it: through
// NtQueryInformationProcess where the system answers (Windows 8.1 and later),
// else from the process's parameters block in its memory (as under Wine).
std::wstring command_line_of(HANDLE process)
{
    using Query = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    const Query query =
        reinterpret_cast<Query>(reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr)
        return L"";
    std::vector<unsigned char> buffer(65536);
    ULONG length = 0;
    const ULONG kCommandLineInformation = 60;
    if (query(process, kCommandLineInformation, buffer.data(), ULONG(buffer.size()), &length) == 0) {
        const UNICODE_STRING *line = reinterpret_cast<const UNICODE_STRING *>(buffer.data());
        return std::wstring(line->Buffer, line->Length / sizeof(wchar_t));
    }
    PROCESS_BASIC_INFORMATION basic;
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS parameters;
    SIZE_T got = 0;
    if (query(process, 0, &basic, sizeof basic, &length) != 0 ||
        !ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &got) ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &got))
        return L"";
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!line.empty() && !ReadProcessMemory(process, parameters.CommandLine.Buffer, &line[0],
                                            line.size() * sizeof(wchar_t), &got))
        return L"";
    return line;
}

// A -p password leaves the process's command line, which other processes and
// Task Manager read, once the tool has taken it, as on Linux: the tool is
// held mid-run by its input, and one chunk through it shows that the options
// have been read. Quoted, joined to its option, and followed by another.
TEST(ToolProcess, PasswordLeavesTheCommandLine)
{
    const std::string chunk(65536, 'x');
    for (const std::string &password : {std::string("a password of the line"), std::string("one\\\\two\\three"),
                                        std::string("ends in a backslash\\")})
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-p", password}, {"-dp" + password}, {"-p", password, "-d"}, {"-p", "first", "-p", password}}) {
        SCOPED_TRACE(args[0] + " " + password);
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE in_read, in_write, out_read, out_write;
        ASSERT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
        ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
        SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        HANDLE err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = err;
        // Quoted as the runtime splits: backslashes before the closing quote doubled.
        std::string command = "\"" + program_path("quarnel") + "\"";
        for (const std::string &a : args) {
            const std::size_t kept = a.find_last_not_of('\\') + 1;
            command += " \"" + a + std::string(a.size() - kept, '\\') + "\"";
        }
        std::wstring line = wide_text(command);
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr,
                                   &startup, &process));
        CloseHandle(in_read);
        CloseHandle(out_write);
        CloseHandle(err);

        DWORD done = 0;
        ASSERT_TRUE(WriteFile(in_write, chunk.data(), DWORD(chunk.size()), &done, nullptr));
        std::size_t got = 0;
        char buffer[4096];
        for (DWORD n = 0; got < chunk.size() && ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) && n > 0;)
            got += n;
        EXPECT_EQ(got, chunk.size());

        const std::wstring listed = command_line_of(process.hProcess);
        const std::wstring secret = wide_text(password);
        EXPECT_NE(listed.find(wide_text(args[0].substr(0, 3))), std::wstring::npos) << "no command line read";
        for (std::size_t at = 0; at + 4 <= secret.size(); at += 4)
            EXPECT_EQ(listed.find(secret.substr(at, 4)), std::wstring::npos)
                << "characters " << at << "-" << at + 3 << " of the password are still in the command line";
        // Nothing else on the line has a backslash: one left is the password's.
        if (password.find('\\') != std::string::npos) {
            EXPECT_EQ(listed.find(L'\\'), std::wstring::npos) << "a backslash of the password is still there";
        }

        CloseHandle(in_write);
        for (DWORD n = 0; ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) && n > 0;) {
        }
        CloseHandle(out_read);
        WaitForSingleObject(process.hProcess, 60000);
        DWORD code = 1;
        GetExitCodeProcess(process.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}
#endif

#if !defined(_WIN32)
// A -p password leaves the process listing once the tool has taken it: the
// argument is overwritten where it stands, which is what /proc/PID/cmdline
// and ps show. The tool is held mid-run by its input, and one chunk through
// it shows that the options have been read.
TEST(ToolProcess, PasswordLeavesTheProcessListing)
{
    if (tool_emulator() != nullptr)
        GTEST_SKIP() << "under an emulator /proc/PID/cmdline lists the emulator's own arguments, "
                        "which the tool cannot overwrite";
    const std::string chunk(65536, 'x');
    // The second is longer than the 56 key bytes: all of it must go.
    for (const std::string password :
         {"a password of the listing",
          "a password of the listing, much longer than the fifty-six bytes of a key: all of its 115 bytes "
          "must go, the end too"})
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-p", password}, {"-dp" + password}, {"-p", password, "-d"}}) {
        SCOPED_TRACE(args[0] + " with " + std::to_string(password.size()) + " bytes");
        int to_tool[2], from_tool[2];
        ASSERT_EQ(pipe(to_tool), 0);
        ASSERT_EQ(pipe(from_tool), 0);
        const std::string program = program_path("quarnel");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(to_tool[0], 0);
            dup2(from_tool[1], 1);
            close(to_tool[1]);
            close(from_tool[0]);
            std::vector<char *> argv = {const_cast<char *>(program.c_str())};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(to_tool[0]);
        close(from_tool[1]);

        ASSERT_EQ(write(to_tool[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
        std::size_t got = 0;
        char buffer[4096];
        for (ssize_t n; got < chunk.size() && (n = read(from_tool[0], buffer, sizeof buffer)) > 0;)
            got += std::size_t(n);
        EXPECT_EQ(got, chunk.size());

        const std::string listing = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        for (std::size_t at = 0; at + 4 <= password.size(); at += 4)
            EXPECT_EQ(listing.find(password.substr(at, 4)), std::string::npos)
                << "bytes " << at << "-" << at + 3 << " of the password are still listed";
        EXPECT_NE(listing.find(args[0].substr(0, 3)), std::string::npos) << "the options are gone too";

        close(to_tool[1]);
        while (read(from_tool[0], buffer, sizeof buffer) > 0) {
        }
        close(from_tool[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Every -p leaves the listing before any option is acted on: here the tool
// waits to open a FIFO named by the options before the password (-f) or by
// one between two passwords (-o), which nobody opens until both are gone from
// /proc/PID/cmdline (a generous bound catches a tool that never hides them).
TEST(ToolProcess, PasswordLeavesTheListingBeforeAnyFileIsOpened)
{
    if (tool_emulator() != nullptr)
        GTEST_SKIP() << "under an emulator /proc/PID/cmdline lists the emulator's own arguments";
    const std::string dir = "tool_cases/PasswordBeforeFiles";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo", plain = kText20;
    struct Case {
        const char *name;
        bool fifo_is_input;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"-f FIFO first", true, {"-f", fifo, "-p", "first secret", "-p", "second secret"}, 0},
        {"-o FIFO between", false, {"-p", "first secret", "-o", fifo, "-dpsecond secret"}, 0},
        // The acting pass stops at the bad option, once the FIFO is open.
        {"-f FIFO, then a bad option", true, {"-f", fifo, "-x", "-p", "second secret"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool fifo_is_input = c.fifo_is_input;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::vector<std::string> &args = c.args;
        const int in = open("/dev/null", O_RDONLY);
        pid_t pid = -1;
        const std::string program = program_path("quarnel");
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in, 0);
            const int out = open((dir + "/stdout.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            std::vector<char *> argv = {const_cast<char *>(program.c_str())};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in);
        bool hidden = false;
        std::string listing;
        for (int i = 0; i < 300 && !hidden; ++i) {
            listing = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            hidden = listing.find("-p") != std::string::npos && listing.find("secret") == std::string::npos;
            if (!hidden)
                usleep(20000);
        }
        EXPECT_TRUE(hidden) << "a password is listed while the tool waits on the FIFO: " << listing;
        // Now open the FIFO's other end: the run goes on.
        const int end = open(fifo.c_str(), fifo_is_input ? O_WRONLY : O_RDONLY);
        ASSERT_GE(end, 0);
        std::string got;
        if (fifo_is_input) {
            signal(SIGPIPE, SIG_IGN);  // a run that stops at a bad option reads nothing
            const ssize_t written = write(end, plain.data(), plain.size());
            signal(SIGPIPE, SIG_DFL);
            EXPECT_TRUE(c.status != 0 || written == ssize_t(plain.size()));
        } else {
            char buffer[256];
            for (ssize_t n; (n = read(end, buffer, sizeof buffer)) > 0;)
                got.append(buffer, std::size_t(n));
        }
        close(end);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
        if (fifo_is_input && c.status == 0) {
            EXPECT_TRUE(read_file(dir + "/stdout.bin") == enc("second secret", plain));
        }
        std::filesystem::remove(fifo);
    }
}
#endif

#if defined(QUARNEL_ALLOC_SEAM)
// No block that the C library allocates for the tool's streams (a FILE, a
// stream's buffer) is released, or left at exit, holding plain text or the
// password: the real quarnel runs with tests/stdio_scan.so preloaded, which
// looks at every block at release and at exit, and at the buffer of every
// read stream as it is closed. Deciphering puts plain text in the output's
// buffer if it has one; input that arrives in pieces short of a chunk goes
// through the input's; and the key file's stream holds the last byte read.
TEST(ToolProcess, NoStreamBlockHoldsASecret)
{
    if (tool_emulator() != nullptr)
        GTEST_SKIP() << "under an emulator the preloaded library would reach the emulator, not the tool";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime must be the first library loaded";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer's runtime must be the first library loaded";
#endif
#endif
    const std::string phrase = "plain text the tool must not leave behind. ";
    std::string text;
    while (text.size() < 1000)
        text += phrase;
    const std::string dir = "tool_cases/StreamBlocks";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(dir + "/key.txt", kPassword);  // no line end: its last byte is the password's
    write_file(dir + "/in.bin", enc(kPassword, text));
    const std::string padded = text + zeros((8 - text.size() % 8) % 8);

    set_environment("LD_PRELOAD=" + program_path("stdio_scan", ".so"));
    set_environment("QUARNEL_SCAN_SECRETS=" + kPassword + "\n" + phrase.substr(0, 16));
    {
        SCOPED_TRACE("deciphering a file to a file");
        const int in = open("/dev/null", O_RDONLY);
        const ToolRun run = run_on_descriptor(
            {"-d", "-k", dir + "/key.txt", "-f", dir + "/in.bin", "-o", dir + "/out.bin"}, in, dir, [] {});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(read_file(dir + "/out.bin") == padded);
    }
    {
        SCOPED_TRACE("deciphering a file to standard output");
        const int in = open("/dev/null", O_RDONLY);
        const ToolRun run = run_on_descriptor({"-d", "-k", dir + "/key.txt", "-f", dir + "/in.bin"}, in,
                                              dir, [] {});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == padded);
    }
    {
        SCOPED_TRACE("enciphering standard input that arrives in two pieces");
        // The first piece falls short of a chunk by less than a stdio
        // buffer, so a buffered input would take the second through its
        // buffer; it is sent once the tool has taken the first.
        const std::string first = string_of(pseudo_random(62000, 5));
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        const int watch = fcntl(p[0], F_DUPFD_CLOEXEC, 0);
        ASSERT_EQ(write(p[1], first.data(), first.size()), ssize_t(first.size()));
        const ToolRun run = run_on_descriptor({"-p", kPassword}, p[0], dir, [&] {
            EXPECT_TRUE(wait_until([&] { return pending_in(watch) == 0; })) << "the tool never took the first piece";
            EXPECT_EQ(write(p[1], text.data(), text.size()), ssize_t(text.size()));
            close(p[1]);
            close(watch);
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == enc(kPassword, first + text));
    }
    unset_environment("QUARNEL_SCAN_SECRETS");
    unset_environment("LD_PRELOAD");
}

#endif

#if defined(QUARNEL_WIPE_LOG_SEAM)
// Every secret the tool holds is wiped, to its full size, before it is
// released or goes out of scope: the seam build logs each wipe's size and
// buffer, and each secret must be a buffer of its own among them, so that a
// wipe dropped is not made up for by another buffer of its size wiped twice.
// The stack ones (the key line, main's key buffer, the padded last block) have
// no release the allocator seam could look at, and on Windows there is no
// allocator seam at all: the argument copies of wmain are seen only here.
struct Wipe {
    const char *what;
    std::size_t size;
};
struct WipeCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string key_file;
    std::vector<Wipe> wipes;  // each must be in the log; the log may hold more
};

const Wipe kChunkWipe = {"the chunk", 65536};
const Wipe kTailWipe = {"the padded last block", 8};
const Wipe kContextWipe = {"the context", sizeof(BlowfishContext)};
const Wipe kKeyWipe = {"main's key buffer", 448};
const Wipe kLastPasswordWipe = {"the last -p's key", 448};  // wiped with or without a -p

TEST(ToolSeam, EverySecretIsWipedToItsFullSize)
{
    const std::size_t n = kPassword.size();
    const WipeCase cases[] = {
        {"password argument, enciphering", {"-p", kPassword}, kText20, "",
         {{"the -p argument", n}, kChunkWipe, kTailWipe, kContextWipe, kKeyWipe, kLastPasswordWipe,
#if defined(_WIN32)
          {"the -p argument's UTF-16 copy", 2 * n}, {"its conversion back", 2 * n},
          {"its code-page copy", n}, {"wmain's WTF-8 copy of it", n}, {"wmain's UTF-16 argument", 2 * n}
#endif
         }},
        {"key file, deciphering stray bytes", {"-d", "-k", "{key}"}, kText20, kPassword + "\n",
         {{"the -k line", 448}, {"the -k byte", 1}, kChunkWipe, kTailWipe, kContextWipe, kKeyWipe, kLastPasswordWipe,
#if defined(_WIN32)
          {"wmain's WTF-8 copy of -d", 2}, {"wmain's WTF-8 copy of -k", 2},
          {"wmain's UTF-16 -d", 4}, {"wmain's UTF-16 -k", 4}
#endif
         }},
        {"refused by a bad option after -p", {"-p", kPassword, "-x"}, kText20, "",
         {{"the -p argument", n}, kKeyWipe, kLastPasswordWipe}},
    };
    for (const WipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "tool_cases/Wipes";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        write_file(dir + "/key.txt", c.key_file);
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(expand(a, dir));
        const std::string log = std::filesystem::absolute(dir + "/wipes.txt").string();
        set_environment("QUARNEL_WIPE_LOG=" + log);
        run_tool(program_path("quarnel_seam"), args, c.input, dir);
        unset_environment("QUARNEL_WIPE_LOG");

        WipeLog logged = read_wipe_log(log);
        std::map<std::size_t, std::size_t> expected;
        for (const Wipe &w : c.wipes)
            EXPECT_GE(logged.buffers[w.size].size(), ++expected[w.size])
                << "no wipe of " << w.what << " (a buffer of " << w.size << " bytes of its own)";
    }
}
#endif

}  // namespace
