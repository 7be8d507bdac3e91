// quarnel's files: nothing lost, whatever stops the run, and the standard
// streams compared with the files the run names, by what each file is.
#include "alloc_hooks.h"
#include "support.h"
#include "tool_cases.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#else
#include <sys/stat.h>
#endif

namespace {

// ---- Nothing lost, whatever stops the run ----

// An existing output is emptied only once the run is about to write: every
// way a run can stop before that leaves the file named by -o ({old}) byte for
// byte as it was, whatever the option that stopped it and wherever it stands;
// and a run that writes there replaces all of it, even one that fails after
// it began to write: never the new bytes followed by the old file's tail.
struct KeptCase {
    const char *name;
    std::vector<std::string> args;
    std::string err;  // a text standard error must contain
    int status = 1;
    std::string key_file = kPassword + "\n";
    Only only = kAnywhere;
    const char *fault = nullptr;  // a fault for the seam build (see seam_plants)
    int fail_alloc = 0;
    std::string after = kOldContent;  // what {old} holds after the run
};

const KeptCase kKeptCases[] = {
    {"MissingInput", {"-o", "{old}", "-p", kPassword, "-f", "{missing}"}, "quarnel: file open error {missing}\n"},
    {"MissingKeyFile", {"-o", "{old}", "-k", "{missing}"}, "quarnel: file open error {missing}\n"},
    {"EmptyPassword", {"-o", "{old}", "-p", ""}, "quarnel: empty password\n"},
    {"EmptyKeyFile", {"-o", "{old}", "-k", "{key}"}, "quarnel: empty password\n", 1, ""},
    {"DirectoryAsInput", {"-o", "{old}", "-p", kPassword, "-f", "{dir}"}, "quarnel: read error: Is a directory\n",
     1, "", kPosixOnly},
    {"UnknownOption", {"-o", "{old}", "-x", "-p", kPassword}, kAnyText},
    {"MissingOptionArgument", {"-p", kPassword, "-o", "{old}", "-k"}, kAnyText},
    {"Operand", {"-o", "{old}", "-p", kPassword, "{in}"}, "quarnel: unexpected argument {in}; give the input with -f\n"},
    {"OutputIsTheLaterInput", {"-o", "{old}", "-p", kPassword, "-f", "{old}"}, "quarnel: output is the input file {old}\n"},
    {"OutputIsTheLaterKeyFile", {"-o", "{old}", "-k", "{old}"}, "quarnel: output is the key file {old}\n"},
    {"OutputReplacedByAnother", {"-o", "{old}", "-o", "{out}", "-p", kPassword}, "", 0},
    {"PasswordOutsideTheCodePage", {"-o", "{old}", "-p", "пароль"}, kNotInCodePage, 1, "", kWindowsOnly},
    {"ReadErrorBeforeAnyData", {"-o", "{old}", "-p", kPassword, "-f", "{in}"}, kFaultedRead, 1, "", kAnywhere,
     "QUARNEL_FAIL_READ_AFTER=0", kNoFailure},
    {"NoMemoryForTheContext", {"-o", "{old}", "-p", kPassword}, "quarnel: out of memory\n", 1, "", kPosixOnly,
     nullptr, 1},
};

// {old} is longer than anything a run writes there. The input is kText20.
const KeptCase kReplacedCases[] = {
    // The blocks read before the error are all that {old} holds.
    {"ReadErrorAfterSomeData", {"-o", "{old}", "-p", kPassword, "-f", "{in}"}, kFaultedRead, 1, "", kAnywhere,
     kFailReadAfter12, kNoFailure, enc(kPassword, kText20.substr(0, 8))},
    // The -o that replaces another is emptied as a lone one is.
    {"ByTheOutputThatReplacesAnother", {"-o", "{out}", "-o", "{old}", "-p", kPassword}, "", 0, "", kAnywhere,
     nullptr, 0, enc(kPassword, kText20)},
};

void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.name; }

class Kept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(Kept, ExistingOutput)
{
    const KeptCase &t = GetParam();
    if (const char *why = not_here(t.only, t.fail_alloc, t.fault))
        GTEST_SKIP() << why;
    const std::string dir = std::string("kept_cases/") + t.name;
    std::filesystem::remove_all(std::filesystem::u8path(dir));
    std::filesystem::create_directories(dir);
    write_file(expand("{in}", dir), kText20);
    write_file(expand("{key}", dir), t.key_file);
    write_file(expand("{old}", dir), kOldContent);
    std::vector<std::string> args;
    for (const std::string &a : t.args)
        args.push_back(expand(a, dir));
    if (t.fault)
        set_environment(t.fault);
    const ToolRun run = run_tool(program_path(t.fail_alloc ? "quarnel_seam" : "quarnel"), args, kText20, dir,
                                 t.fail_alloc);
    if (t.fault)
        unset_environment(t.fault);

    EXPECT_EQ(run.status, t.status);
    const std::string old = read_file(expand("{old}", dir));
    EXPECT_EQ(old.size(), t.after.size());
    EXPECT_TRUE(old == t.after) << (t.after == kOldContent ? "the existing output changed"
                                                           : "the existing output is not what the run wrote");
    expect_said(run.err, expand(t.err, dir));
    EXPECT_TRUE(read_file(expand("{in}", dir)) == kText20) << "input file changed";
    EXPECT_TRUE(read_file(expand("{key}", dir)) == t.key_file) << "key file changed";
}

INSTANTIATE_TEST_SUITE_P(Refusals, Kept, ::testing::ValuesIn(kKeptCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Replaced, Kept, ::testing::ValuesIn(kReplacedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The standard streams take part as the named files do: standard output
// appending to the input's or a key file's own file is refused with the file
// as it was, and a standard stream closed at start-up is no descriptor that a
// file the run opens could take, so no message or cipher text lands in the
// wrong file.
TEST(ToolStreams, StandardStreamsAreComparedAndNeverReused)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out_append;  // standard output appends to this file of the case
        std::vector<int> closed;
        std::string err;         // a text standard error must contain; "" for silence
        int status;
        std::string out = "";    // what {out} holds after, when named
        Streams::Shell shell = Streams::kTheTest;
        std::string err_append = "";  // standard error appends to this file of the case
        std::string after = "";       // what {archive} holds after, when it is appended to
        Only only = kAnywhere;
        std::string input = kText20;  // in {in} and standard input's file
        std::string fd3_append = "";  // descriptor 3 appends to this file of the case
        const char *fault = nullptr;  // a fault for the seam build (see seam_plants)
    };
    // {archive} holds kOldContent before the run.
    const std::string appended = kOldContent + enc(kPassword, kText20);
    const std::string dec16 = dec(kPassword, kText20.substr(0, 16));
    const Case cases[] = {
        {"AppendsToStandardInput", {"-p", kPassword}, "{dir}/stdin.bin", {}, "quarnel: standard output is the input file\n", 1},
        {"AppendsToTheInput", {"-p", kPassword, "-f", "{in}"}, "{in}", {}, "quarnel: input is the output file {in}\n", 1},
        {"AppendsToTheKeyFile", {"-k", "{key}"}, "{key}", {}, "quarnel: standard output is the key file {key}\n", 1},
        // The message stays off the output; the data goes on as ever.
        {"ErrorClosed", {"-d", "-p", kPassword, "-o", "{out}"}, "", {2}, "", 1, dec16},
        // A stream closed at start-up fails as soon as the run would read or
        // write it, with every existing file kept; one the run never uses
        // (beside -o or -f) is no failure.
        {"OutputClosed", {"-p", kPassword, "-f", "{in}"}, "", {1}, "quarnel: write error: Bad file descriptor\n", 1},
        {"OutputClosedBesideO", {"-p", kPassword, "-f", "{in}", "-o", "{out}"}, "", {1}, "", 0,
         enc(kPassword, kText20)},
        // A name of a closed standard stream names no descriptor the caller
        // gave: an open failure, as for /dev/fd/3 with no descriptor 3.
        {"OutputClosedNamedAsDevStdout", {"-p", kPassword, "-f", "{in}", "-o", "/dev/stdout"}, "", {1},
         "quarnel: file open error /dev/stdout\n", 1, "", Streams::kTheTest, "", "", kPosixOnly},
        {"InputClosed", {"-p", kPassword, "-o", "{archive}"}, "", {0}, "quarnel: read error: Bad file descriptor\n", 1, "", Streams::kTheTest, "",
         kOldContent},
        {"InputClosedBesideF", {"-p", kPassword, "-f", "{in}", "-o", "{out}"}, "", {0}, "", 0,
         enc(kPassword, kText20)},
        // -o naming a descriptor the run was given writes through it, as for
        // standard output's file: appended to, nothing emptied.
        {"OutputIsDescriptor3", {"-p", kPassword, "-f", "{in}", "-o", "/dev/fd/3"}, "", {}, "", 0, "",
         Streams::kTheTest, "", appended, kPosixOnly, kText20, "{archive}"},
        {"OutputIsProcSelfDescriptor3", {"-p", kPassword, "-f", "{in}", "-o", "/proc/self/fd/3"}, "", {}, "", 0, "",
         Streams::kTheTest, "", appended, kPosixOnly, kText20, "{archive}"},
        // The same refusals where a Unix shell opened the streams for Wine,
        // whose handles then tell their file only by its index, and where
        // cmd did (which itself refuses "< x >> x").
        // -o naming the file that standard output or error already has open
        // writes through that stream, its offset and its appending kept,
        // and empties nothing; the checks take it as standard output.
        {"OutputIsStandardOutputsFile", {"-p", kPassword, "-f", "{in}", "-o", "{archive}"}, "{archive}", {}, "", 0,
         "", Streams::kTheTest, "", appended},
        {"OutputIsDevStdout", {"-p", kPassword, "-f", "{in}", "-o", "/dev/stdout"}, "{archive}", {}, "", 0, "",
         Streams::kTheTest, "", appended, kPosixOnly},
        {"OutputIsDevStderr", {"-p", kPassword, "-f", "{in}", "-o", "/dev/stderr"}, "", {}, "", 0, "",
         Streams::kTheTest, "{archive}", appended, kPosixOnly},
        // Cipher text full of LF and CR bytes: the stream is a binary one.
        {"OutputIsStandardErrorsFile", {"-p", kPassword, "-f", "{in}", "-o", "{archive}"}, "", {}, "", 0, "",
         Streams::kTheTest, "{archive}", kOldContent + enc(kPassword, kLarge), kAnywhere, kLarge},
        // Written through a copy of standard error's descriptor, so closing
        // the output leaves standard error open: a close that fails still
        // puts its message in the file, after the data.
        {"OutputIsStandardErrorsFileWhoseCloseFails", {"-p", kPassword, "-f", "{in}", "-o", "{archive}"}, "", {}, "",
         1, "", Streams::kTheTest, "{archive}",
         appended + "quarnel: write error: Disk quota exceeded\n", kAnywhere, kText20, "", kFailClose},
        // Where the two cannot be told one file or two, nothing is written.
        {"CannotTellWhetherOutputIsStandardOutputsFile", {"-p", kPassword, "-f", "{in}", "-o", "{archive}"},
         "{archive}", {}, "quarnel: cannot tell whether standard output is the file {archive}\n", 1, "",
         Streams::kTheTest, "", kOldContent, kPosixOnly, kText20, "", "QUARNEL_CANNOT_TELL"},
        {"OutputIsStandardOutputsFileThatIsTheInput", {"-p", kPassword, "-f", "{in}", "-o", "{in}"}, "{in}", {},
         "quarnel: output is the input file {in}\n", 1},
        {"UnixShellOutputIsStandardOutputsFile", {"-p", kPassword, "-f", "{in}", "-o", "{archive}"}, "{archive}", {},
         "", 0, "", Streams::kUnixShell, "", appended},
        {"UnixShellAppendsToStandardInput", {"-p", kPassword}, "{dir}/stdin.bin", {},
         "quarnel: standard output is the input file\n", 1, "", Streams::kUnixShell},
        {"UnixShellOutputIsStandardInput", {"-p", kPassword, "-o", "{dir}/stdin.bin"}, "", {},
         "quarnel: output is the input file {dir}/stdin.bin\n", 1, "", Streams::kUnixShell},
        {"UnixShellAppendsToTheInput", {"-p", kPassword, "-f", "{in}"}, "{in}", {},
         "quarnel: input is the output file {in}\n", 1, "", Streams::kUnixShell},
        {"UnixShellAppendsToTheKeyFile", {"-k", "{key}", "-f", "{in}"}, "{key}", {},
         "quarnel: standard output is the key file {key}\n", 1, "", Streams::kUnixShell},
        {"UnixShellFileToFile", {"-p", kPassword, "-f", "{in}", "-o", "{out}"}, "", {}, "", 0,
         enc(kPassword, kText20), Streams::kUnixShell},
        {"CmdOutputIsStandardInput", {"-p", kPassword, "-o", "{dir}/stdin.bin"}, "", {},
         "quarnel: file open error {dir}/stdin.bin\n", 1, "", Streams::kCmd},
        {"CmdAppendsToTheInput", {"-p", kPassword, "-f", "{in}"}, "{in}", {},
         "quarnel: input is the output file {in}\n", 1, "", Streams::kCmd},
        {"CmdAppendsToTheKeyFile", {"-k", "{key}", "-f", "{in}"}, "{key}", {},
         "quarnel: standard output is the key file {key}\n", 1, "", Streams::kCmd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (shell_not_here(c.shell) != nullptr || not_here(c.only, c.fault ? kNoFailure : 0, c.fault) != nullptr)
            continue;
        const std::string dir = std::string("stream_cases/") + c.name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        write_file(expand("{in}", dir), c.input);
        write_file(expand("{key}", dir), kPassword + "\n");
        write_file(dir + "/archive.bf", kOldContent);
        Streams streams;
        streams.out_append = expand(c.out_append, dir);
        streams.err_append = expand(c.err_append, dir);
        streams.fd3_append = expand(c.fd3_append, dir);
        for (int fd : c.closed)
            streams.closed[fd] = true;
        streams.shell = c.shell;
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(expand(a, dir));
        if (c.fault)
            set_environment(c.fault);
        const ToolRun run = run_tool(program_path(c.fault ? "quarnel_seam" : "quarnel"), args, c.input, dir, 0, streams);
        if (c.fault)
            unset_environment(c.fault);

        EXPECT_EQ(run.status, c.status);
        if (c.err.empty())
            EXPECT_EQ(run.err, "");
        else
            EXPECT_NE(run.err.find(expand(c.err, dir)), std::string::npos) << "stderr: " << run.err;
        EXPECT_TRUE(read_file(dir + "/stdin.bin") == c.input) << "standard input's file changed";
        EXPECT_TRUE(read_file(expand("{in}", dir)) == c.input) << "input file changed";
        EXPECT_TRUE(read_file(expand("{key}", dir)) == kPassword + "\n") << "key file changed";
        if (std::find(c.args.begin(), c.args.end(), "{out}") != c.args.end()) {
            EXPECT_TRUE(read_file(expand("{out}", dir)) == c.out) << "output: " << read_file(expand("{out}", dir));
        }
        if (!c.after.empty()) {
            const std::string archive = read_file(dir + "/archive.bf");
            EXPECT_EQ(archive.size(), c.after.size());
            EXPECT_TRUE(archive == c.after) << "{archive} is not what it held with the output after it";
        }
    }
}

// Every name of a descriptor means that descriptor: /dev/fd/N of any number
// of digits, /proc/thread-self/fd/N and links to them (a chain whose first
// target is long and whose second is short, each relative one taken from its
// link's folder) append to the file the caller gave, with nothing emptied;
// a name of a descriptor the caller did not give (a closed standard stream,
// the descriptor of a replaced -o or of a file the run opened after a key
// file's was closed) is an open failure with {archive} as it was. Under Wine
// every such name reaches Wine's own descriptors, never the caller's, and is
// refused, and a standard stream that a Unix shell closed fails as natively.
TEST(ToolStreams, EveryNameOfADescriptorMeansThatDescriptor)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int fd;                    // a descriptor that appends to {archive}; 0 for none
        std::vector<int> closed;   // standard streams closed at start
        std::string err;           // standard error, whole; kAnyText for anything
        int status;
        bool appended;             // {archive} gets the cipher text after its old bytes; else it is as it was
        Streams::Shell shell = Streams::kTheTest;
    };
    const Case cases[] = {
        {"DescriptorOfTwoDigits", {"-o", "/dev/fd/10"}, 10, {}, "", 0, true},
        {"ThreadSelfDescriptor", {"-o", "/proc/thread-self/fd/3"}, 3, {}, "", 0, true},
        {"ChainOfLinksToDescriptor3", {"-o", "{dir}/sub/chain"}, 3, {}, "", 0, true},
        {"ClosedInputNamedAsDevStdin", {"-f", "/dev/stdin", "-o", "{archive}"}, 0, {0},
         "quarnel: file open error /dev/stdin\n", 1, false},
        {"ClosedInputNamedAsDevFd0", {"-f", "/dev/fd/0", "-o", "{archive}"}, 0, {0},
         "quarnel: file open error /dev/fd/0\n", 1, false},
        {"KeyFromAClosedDevStdin", {"-k", "/dev/stdin", "-f", "{in}", "-o", "{archive}"}, 0, {0},
         "quarnel: file open error /dev/stdin\n", 1, false},
        // Descriptor 3 is the run's own handle on {archive}, the -o replaced.
        {"DescriptorOfAReplacedOutput", {"-o", "{archive}", "-f", "{in}", "-o", "/dev/fd/3"}, 0, {},
         "quarnel: file open error /dev/fd/3\n", 1, false},
        // The key file's descriptor 3, closed once read, is the input's then.
        {"DescriptorTheRunOpenedAfterAKeyFile", {"-o", "{archive}", "-k", "{key}", "-f", "{in}", "-o", "/dev/fd/4"},
         0, {}, "quarnel: file open error /dev/fd/4\n", 1, false},
        {"UnixShellDescriptor3", {"-o", "/dev/fd/3"}, 3, {}, "quarnel: file open error /dev/fd/3\n", 1, false,
         Streams::kUnixShell},
        {"UnixShellProcSelfDescriptor3", {"-o", "/proc/self/fd/3"}, 3, {},
         "quarnel: file open error /proc/self/fd/3\n", 1, false, Streams::kUnixShell},
        {"UnixShellChainOfLinksToDescriptor3", {"-o", "{dir}/sub/chain"}, 3, {},
         "quarnel: file open error {dir}/sub/chain\n", 1, false, Streams::kUnixShell},
        {"UnixShellDevStdin", {"-f", "/dev/stdin", "-o", "{archive}"}, 0, {},
         "quarnel: file open error /dev/stdin\n", 1, false, Streams::kUnixShell},
        {"UnixShellInputClosed", {"-o", "{archive}"}, 0, {0}, "quarnel: read error: Bad file descriptor\n", 1, false,
         Streams::kUnixShell},
        {"UnixShellInputAndOutputClosed", {"-f", "{in}"}, 0, {0, 1}, "quarnel: write error: Bad file descriptor\n", 1,
         false, Streams::kUnixShell},
        {"UnixShellOutputAndErrorClosed", {"-f", "{in}"}, 0, {1, 2}, "", 1, false, Streams::kUnixShell},
    };
    const std::string appended = kOldContent + enc(kPassword, kText20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool native_names = c.shell == Streams::kTheTest;
        if (shell_not_here(c.shell) != nullptr || (native_names && not_here(kPosixOnly, 0, nullptr) != nullptr))
            continue;
        const std::string dir = std::string("descriptor_cases/") + c.name;
        // By the Unix side: under Wine a link to /dev/fd/3 cannot be removed.
        run_unix_script("rm -rf '" + dir + "'", "descriptor_cases");
        std::filesystem::create_directories(dir + "/sub");
        write_file(expand("{in}", dir), kText20);
        write_file(expand("{key}", dir), kPassword + "\n");
        write_file(expand("{archive}", dir), kOldContent);
        ASSERT_EQ(run_unix_script("ln -s /dev/fd/3 '" + dir + "/a-link-whose-name-is-long' && ln -s "
                                      "../a-link-whose-name-is-long '" + dir + "/sub/chain'",
                                  dir),
                  0);
        Streams streams;
        if (c.fd != 0) {
            streams.fd3_append = expand("{archive}", dir);
            streams.extra_fd = c.fd;
        }
        for (int fd : c.closed)
            streams.closed[fd] = true;
        streams.shell = c.shell;
        std::vector<std::string> args = {"-p", kPassword};
        for (const std::string &a : c.args)
            args.push_back(expand(a, dir));
        const ToolRun run = run_tool(program_path("quarnel"), args, kText20, dir, 0, streams);

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, expand(c.err, dir));
        const std::string archive = read_file(expand("{archive}", dir));
        EXPECT_EQ(archive.size(), (c.appended ? appended : kOldContent).size());
        EXPECT_TRUE(archive == (c.appended ? appended : kOldContent))
            << (c.appended ? "{archive} is not its old bytes and the cipher text" : "{archive} changed");
        EXPECT_TRUE(read_file(expand("{in}", dir)) == kText20) << "input file changed";
        EXPECT_TRUE(read_file(expand("{key}", dir)) == kPassword + "\n") << "key file changed";
    }
}

// A plain numeric name is a file of that name, natively and under Wine: "-o
// 1" makes the file 1 and writes nothing on standard output.
TEST(ToolStreams, NumericNameIsAFile)
{
    if (const char *why = unix_shell_here())
        GTEST_SKIP() << why;
    const std::string dir = "descriptor_cases/NumericName";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(dir + "/in.bin", kText20);
    const std::string tool = unix_shell_words(std::filesystem::absolute(program_path("quarnel")).string());
    ASSERT_EQ(run_unix_script("cd '" + dir + "' && " + tool + " -p '" + kPassword +
                                  "' -f in.bin -o 1 > stdout.bin 2> stderr.txt",
                              dir),
              0);
    EXPECT_TRUE(read_file(dir + "/1") == enc(kPassword, kText20)) << "the file 1 is not the cipher text";
    EXPECT_EQ(read_file(dir + "/stdout.bin"), "");
    EXPECT_EQ(read_file(dir + "/stderr.txt"), "");
}

// The identity of -o's file and standard output's is proved from what the
// two say of themselves, never by moving a time of the file: "-o f >> f"
// through a Unix shell (under Wine, a handle known by its index alone)
// appends and leaves f's access time as it was to the nanosecond; and runs
// of it two at a time, while another process keeps setting f's access time,
// each append, none emptying f.
TEST(ToolStreams, IdentityIsToldWithoutTouchingTheFile)
{
    if (const char *why = unix_shell_here())
        GTEST_SKIP() << why;
    const std::string dir = "descriptor_cases/IdentityWithoutTouching";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(dir + "/in.bin", kText20);
    write_file(dir + "/f.bf", kOldContent);
    const std::string tool = unix_shell_words(std::filesystem::absolute(program_path("quarnel")).string()) + " -p '" +
                             kPassword + "' -f in.bin -o f.bf >> f.bf 2>> err.txt";
    // An hour ahead, which no read moves on a relatime mount (Wine reads a
    // file it opens), and with digits below 100 ns, which a Windows time
    // cannot hold.
    const std::string when = "$(date -d '+1 hour' '+%Y-%m-%d %H:%M:%S').123456789";
    ASSERT_EQ(run_unix_script("cd '" + dir + "' && touch -a -d \"" + when + "\" f.bf && stat -c %x f.bf > before.txt && " +
                                  tool + " && stat -c %x f.bf > atime.txt",
                              dir),
              0) << read_file(dir + "/err.txt");
    const std::string cipher = enc(kPassword, kText20);
    EXPECT_TRUE(read_file(dir + "/f.bf") == kOldContent + cipher) << "f is not its old bytes and the cipher text";
    EXPECT_NE(read_file(dir + "/before.txt").find(".123456789"), std::string::npos);
    EXPECT_EQ(read_file(dir + "/atime.txt"), read_file(dir + "/before.txt")) << "the access time moved";

    const int rounds = 8;
    ASSERT_EQ(run_unix_script("cd '" + dir + "' && : > err.txt && : > status.txt && "
                                  "( while [ ! -e stop ]; do touch -a -d \"" + when + "\" f.bf; done ) &\n"
                                  "cd '" + dir + "' && i=0; while [ $i -lt " + std::to_string(rounds) + " ]; do "
                                  "{ " + tool + "; echo $? >> status.txt; } & { " + tool + "; echo $? >> status.txt; }; "
                                  "wait $!; i=$((i + 1)); done; : > stop; wait",
                              dir),
              0);
    EXPECT_EQ(read_file(dir + "/err.txt"), "");
    std::string statuses = read_file(dir + "/status.txt");
    EXPECT_EQ(statuses, [&] {
        std::string zeros;
        for (int i = 0; i < 2 * rounds; ++i)
            zeros += "0\n";
        return zeros;
    }());
    const std::string f = read_file(dir + "/f.bf");
    EXPECT_EQ(f.size(), kOldContent.size() + (2 * rounds + 1) * cipher.size()) << "a run emptied f or wrote over it";
    EXPECT_TRUE(f.compare(0, kOldContent.size(), kOldContent) == 0) << "f lost its head";
}

// Standard output or error on one file system and -o on another, the two
// files with one inode number: the output goes to the -o file, and the
// standard stream's file is left as it was. Under Wine the standard handle
// is known by its index alone, and a tmpfs has no volume serial, so the
// identities match: only a proof of one file may send the output through
// the standard stream. With the seam (QUARNEL_INDEX_ALONE) everywhere; with
// two fresh tmpfs mounts where the suite may mount them (as root), natively,
// and under Wine through the test's own handles and a Unix shell's.
TEST(ToolStreams, OutputBesideAStandardStreamOfTheSameIndex)
{
    const std::string dir = "stream_cases/SameIndexOnTwoFileSystems";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string cipher = enc(kPassword, kText20);
    struct Place {
        const char *name;
        std::string standard_file, out_file;  // where standard output or error goes; the -o file
        const char *program;
        const char *fault;
        Streams::Shell shell;
    };
    std::vector<Place> places = {
        {"seam", dir + "/log.txt", dir + "/out.bf", "quarnel_seam", "QUARNEL_INDEX_ALONE", Streams::kTheTest}};
    const std::string m1 = dir + "/m1", m2 = dir + "/m2";
    const bool mounted =
        unix_shell_here() == nullptr &&
        run_unix_script("mkdir -p '" + m1 + "' '" + m2 + "' && mount -t tmpfs -o size=1m quarnel-m1 '" + m1 +
                            "' && mount -t tmpfs -o size=1m quarnel-m2 '" + m2 + "' && : > '" + m1 +
                            "/log' && : > '" + m2 + "/out.bf' && test \"$(stat -c %i '" + m1 +
                            "/log')\" = \"$(stat -c %i '" + m2 + "/out.bf')\"",
                        dir) == 0;
    if (mounted) {
        places.push_back({"tmpfs", m1 + "/log", m2 + "/out.bf", "quarnel", nullptr, Streams::kTheTest});
        if (shell_not_here(Streams::kUnixShell) == nullptr)
            places.push_back({"tmpfs, a Unix shell", m1 + "/log", m2 + "/out.bf", "quarnel", nullptr,
                              Streams::kUnixShell});
    }
    for (const Place &place : places) {
        for (const bool error : {false, true}) {
            SCOPED_TRACE(std::string(place.name) + (error ? ", standard error" : ", standard output"));
            write_file(place.standard_file, "");
            write_file(place.out_file, "");
            Streams streams;
            (error ? streams.err_append : streams.out_append) = place.standard_file;
            streams.shell = place.shell;
            if (place.fault)
                set_environment(place.fault);
            const ToolRun run =
                run_tool(program_path(place.program), {"-p", kPassword, "-o", place.out_file}, kText20, dir, 0, streams);
            if (place.fault)
                unset_environment(place.fault);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(place.standard_file), "") << "the output went to the standard stream's file";
            EXPECT_TRUE(read_file(place.out_file) == cipher) << "the -o file is not the cipher text";
        }
    }
    if (mounted)
        run_unix_script("umount '" + m1 + "' '" + m2 + "'", dir);
    if (!mounted)
        std::cout << "[ NOTE     ] no tmpfs mounts here: the seam alone\n";
}

}  // namespace
