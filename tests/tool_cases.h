// What the tests of quarnel as a process share: the table's row (ToolCase)
// and its runner's fixture (Tool), the texts and data the rows use, the files
// a row's arguments name, and the helpers that start the tool in ways the
// runner in tool_runner.h does not.
#ifndef QUARNEL_TESTS_TOOL_CASES_H
#define QUARNEL_TESTS_TOOL_CASES_H

#include "support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// ---- Texts and data ----

inline constexpr char kUsage[] = "quarnel: [df] [-p passwd] [inputfile]\n";
inline constexpr char kAnyText[] = "<any>";  // stderr must say something; its words are the platform's
inline constexpr char kOneMessage[] = "<one>";  // stderr must say one line, in the platform's words

inline const std::string kPassword = "pass word";
inline const std::string kText20 = "twenty bytes of text";
inline const std::string kText16 = "sixteen bytes!!!";

// `data` enciphered or deciphered with the key bytes `pw` through the core.
std::string enc(const std::string &pw, const std::string &data);
std::string dec(const std::string &pw, const std::string &data);

// Two and a bit of the tool's 64 KiB chunks.
inline const std::string kLarge = string_of(pseudo_random(2 * 65536 + 13, 77));

inline constexpr char kNotInCodePage[] =
    "quarnel: the password has characters that the ANSI code page cannot hold; "
    "give it with -k from a file\n";

enum Only { kAnywhere, kPosixOnly, kWindowsOnly };

// A fail_alloc that is never reached: the seam build, failing nothing.
inline constexpr int kNoFailure = INT_MAX;

// Faults the seam build plants on request (tests/tool_hooks.cpp): the output
// failing when it is closed, as on a full disk or a lost network file system;
// and the input failing for real (its descriptor turned into a directory's)
// once 12 bytes have been read.
inline constexpr char kFailClose[] = "QUARNEL_FAIL_CLOSE";
inline constexpr char kFailReadAfter12[] = "QUARNEL_FAIL_READ_AFTER=12";
// What such a read says: natively the descriptor is a directory's, on Windows
// one open for writing only.
#if defined(_WIN32)
inline constexpr char kFaultedRead[] = "quarnel: read error: Bad file descriptor\n";
#else
inline constexpr char kFaultedRead[] = "quarnel: read error: Is a directory\n";
#endif

std::string zeros(std::size_t n);

// What {old} holds before the run: longer than any output it receives there.
inline const std::string kOldContent = string_of(pseudo_random(1000, 9));

// ---- The table's row and its runner ----

struct ToolCase {
    const char *name;
    std::vector<std::string> args;  // {in} {out} {key} ... name files of the case: see kFiles
    std::string input;              // standard input, and the contents of {in} {uin} {qin}
    std::string output;             // expected in {out} or {uout} if named, else on standard output
    std::string err;                // a text standard error must contain; "" for silence
    int status;
    std::string key_file = "";      // the contents of {key} and {ukey}
    int fail_alloc = 0;             // run the seam build, failing this allocation
    Only only = kAnywhere;
    const char *fault = nullptr;    // a fault for the seam build to plant: see kFailClose
};

void PrintTo(const ToolCase &c, std::ostream *os);

// Tool.Run (tests/test_tool_command_line.cpp) runs a row and checks all of it;
// each table is instantiated beside the tests of its concern.
class Tool : public ::testing::TestWithParam<ToolCase> {};

// ---- Helpers ----

// "NAME" or "NAME=VALUE" in the environment of the processes started next;
// unset_environment takes it out again.
void set_environment(const std::string &setting);
void unset_environment(const std::string &setting);

// `s` with each file name of kFiles ({in}, {out}, ...) made a path in `dir`,
// and {dir} the folder itself.
std::string expand(std::string s, const std::string &dir);

#if !defined(QUARNEL_ALLOC_SEAM)
// Whether the seam build here, which has no allocator seam and no
// tests/tool_hooks.cpp (Windows), plants `fault` ("NAME" or "NAME=VALUE"):
// those of tests/stream_hooks.cpp. Natively it plants every fault.
bool seam_plants(const char *fault);
#endif

// Why a row cannot run in this build, or null when it can. A row for the seam
// build (`fail_alloc`) that fails no allocation (kNoFailure) may run where the
// build plants its fault.
const char *not_here(Only only, int fail_alloc, const char *fault);

// Standard error says `expected` (a text it must contain), anything at all
// (kAnyText) or, for "", nothing.
void expect_said(const std::string &err, const std::string &expected);

#if defined(_WIN32)
// UTF-8 text in UTF-16, for a command line.
std::wstring wide_text(const std::string &utf8);
#else
// Whether `ready()` comes true, asked every millisecond for a minute: a tool
// that never gets there has been killed by its alarm by then.
template <class Ready>
bool wait_until(Ready ready)
{
    for (int ms = 0; ms < 60000; ++ms) {
        if (ready())
            return true;
        usleep(1000);
    }
    return ready();
}

// The bytes waiting in the pipe `fd`, -1 when they cannot be told.
inline int pending_in(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
}

// In a child: becomes `program` with `args`, through the shell and the
// emulator where there is one. Never returns (127 when nothing could run).
[[noreturn]] inline void exec_tool(const std::string &program, const std::vector<std::string> &args)
{
    const std::string emulated = std::string("exec ") + (tool_emulator() ? tool_emulator() : "") + " \"$0\" \"$@\"";
    std::vector<char *> argv = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                                const_cast<char *>(emulated.c_str()), const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv("/bin/sh", argv.data());
    _exit(127);
}

// Runs the tool with `in` as its standard input (closed here once the tool
// has it) and files in `dir` for its output, through the shell and the
// emulator where there is one. `before_wait` runs in between.
template <class Between>
ToolRun run_on_descriptor(const std::vector<std::string> &args, int in, const std::string &dir,
                          Between before_wait)
{
    const std::string program = program_path("quarnel");
    const std::string out = dir + "/stdout.bin", err = dir + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // survives exec: a tool left waiting dies, and the test fails
        dup2(in, 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
        exec_tool(program, args);
    }
    close(in);
    before_wait();
    int status = 0;
    ToolRun run = {-1, "", ""};
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}
#endif

#endif
