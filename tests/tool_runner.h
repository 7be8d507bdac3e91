// Runs a program of the kit as a separate process, the way a user's shell
// does, with files for its standard streams.
#ifndef QUARNEL_TESTS_TOOL_RUNNER_H
#define QUARNEL_TESTS_TOOL_RUNNER_H

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

struct ToolRun {
    int status;  // exit status, or -1 if the process did not exit normally
    std::string out;
    std::string err;
};

// How the standard streams of a run are set up beyond the usual files.
struct Streams {
    std::string out_append;  // a path: standard output appends to it instead
    std::string err_append;  // a path: standard error appends to it instead (and `err` is left empty)
    bool closed[3] = {false, false, false};  // these standard streams closed at start
    // A path that descriptor `extra_fd` appends to: natively, and under Wine
    // through a Unix shell (kUnixShell).
    std::string fd3_append;
    int extra_fd = 3;
    // Windows under Wine: a Unix shell opens the three files and starts the
    // program through Wine (as "wine quarnel.exe < in" typed at a terminal),
    // or cmd does ("wine cmd /c ..."), rather than the test through
    // CreateFile. Elsewhere the run is skipped: see shell_not_here(). The
    // Unix shell closes the `closed` streams as a user's "<&-" does.
    enum Shell { kTheTest, kUnixShell, kCmd } shell = kTheTest;
    // Seconds after which a run the test starts itself (kTheTest) is killed,
    // with status -1; 0 for the usual minute. A short one for a run that is
    // made to hang when it goes wrong, so that its test fails soon.
    int time_out = 0;
};

// Whether runs with `shell` can be made here; a reason when not, else null.
const char *shell_not_here(Streams::Shell shell);

// Runs `program` with `args`, feeding `input` on standard input, with `dir`
// (created if missing) holding the stream files. Arguments are UTF-8 and must
// not contain double quotes. `fail_alloc` > 0 is passed as QUARNEL_FAIL_ALLOC,
// with QUARNEL_REPORT_DIRTY, for a program built with the allocator seam.
// Where the kit's programs run under an emulator (see tool_emulator), the
// shell starts `program` through it. A run still going after a minute (or
// `streams.time_out`) is killed, with status -1.
ToolRun run_tool(const std::string &program, const std::vector<std::string> &args,
                 const std::string &input, const std::string &dir, int fail_alloc = 0,
                 const Streams &streams = Streams());

// The words that start the kit's program `program` from a Unix shell: its
// path, after the emulator's words where there is one; under Wine
// "${WINE:-wine}" and the program's Unix path. Null where no Unix shell runs
// (Windows itself).
const char *unix_shell_here();
std::string unix_shell_words(const std::string &program);

// Runs `script` with /bin/sh, the working folder the test's own, and returns
// its exit status once it has ended (-1 when it could not run): natively
// directly, under Wine as a Unix program, the status through a file in `dir`.
int run_unix_script(const std::string &script, const std::string &dir);
// The wipe log of the seam build (tests/wipe_log.cpp) at `path`: for each
// size, how many wipes there were, and how many distinct buffers (addresses)
// they wiped. A dropped wipe of one buffer shows in `buffers`, though another
// buffer of its size is wiped twice.
struct WipeLog {
    std::map<std::size_t, int> wipes;
    std::map<std::size_t, std::set<std::string>> buffers;
};
WipeLog read_wipe_log(const std::string &path);

// Whole files by UTF-8 path; a missing file reads as empty.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// The path of the kit's file `name` plus `suffix` (by default a program's) in the folder that the
// test registration names in QUARNEL_DIR.
std::string program_path(const std::string &name, const char *suffix = QUARNEL_EXE_SUFFIX);

// The emulator a cross build's programs run under, as shell words to put
// before a program's path (qemu-user for a Linux cross build), from
// QUARNEL_EMULATOR, which the test registration sets; null when the programs
// run directly. A Windows build has none: there the tests themselves run
// under Wine, and the programs they start run there too.
const char *tool_emulator();

#endif
