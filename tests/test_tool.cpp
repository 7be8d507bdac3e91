// quarnel as a process: one table of command lines with the bytes expected on
// standard output (or in the -o file), the text on standard error and the
// exit status.
#include "alloc_hooks.h"
#include "support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const char kUsage[] = "quarnel: [df] [-p passwd] [inputfile]\n";
const char kAnyText[] = "<any>";  // stderr must say something; its words are the platform's

const std::string kPassword = "pass word";
const std::string kText20 = "twenty bytes of text";
const std::string kText16 = "sixteen bytes!!!";
const std::string k60 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";

std::string enc(const std::string &pw, const std::string &data)
{
    return string_of(encipher(pw, bytes_of(data)));
}
std::string dec(const std::string &pw, const std::string &data)
{
    return string_of(decipher(pw, bytes_of(data)));
}

// Two and a bit of the tool's 64 KiB chunks.
const std::string kLarge = string_of(pseudo_random(2 * 65536 + 13, 77));

// A -p password's bytes are the ANSI code page's on Windows (1252 under the
// tests' Wine), the argument's own bytes elsewhere.
#if defined(_WIN32)
const std::string kCafeKey = "caf\xe9";
#else
const std::string kCafeKey = "caf\xc3\xa9";
#endif
const char kNotInCodePage[] =
    "quarnel: the password has characters that the ANSI code page cannot hold; "
    "give it with -k from a file\n";

// cmd opens a file for standard input without sharing it for writing, so
// there the output cannot even be opened.
#if defined(_WIN32)
const char kOutputIsStandardInput[] = "quarnel: file open error {dir}/stdin.bin\n";
#else
const char kOutputIsStandardInput[] = "quarnel: output is the input file {dir}/stdin.bin\n";
#endif

enum Only { kAnywhere, kPosixOnly, kWindowsOnly };

// A fail_alloc that is never reached: the seam build, failing nothing.
const int kNoFailure = INT_MAX;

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
};

const std::string zeros(std::size_t n) { return std::string(n, '\0'); }

const ToolCase kCases[] = {
    // Usage and options.
    {"NoArguments", {}, "", kUsage, "", 1},
    {"NoPassword", {"-d"}, "data", kUsage, "", 1},
    {"UnknownOption", {"-x", "-p", kPassword}, "", kUsage, kAnyText, 1},
    {"MissingOptionArgument", {"-p"}, "", kUsage, kAnyText, 1},
    {"EmptyPassword", {"-p", ""}, kText16, "", "quarnel: empty password\n", 1},
    {"ArgumentJoinedToOption", {"-p" + kPassword}, kText16, enc(kPassword, kText16), "", 0},
    {"GroupedOptions", {"-dp", kPassword}, enc(kPassword, kText16), kText16, "", 0},
    {"DecipherBeforePassword", {"-d", "-p", kPassword}, enc(kPassword, kText16), kText16, "", 0},
    {"DecipherAfterPassword", {"-p", kPassword, "-d"}, enc(kPassword, kText16), kText16, "", 0},
    {"LaterPasswordWins", {"-p", "first", "-p", kPassword}, kText16, enc(kPassword, kText16), "", 0},
    {"ParsingStopsAtFirstOperand", {"-p", kPassword, "no-such-file", "-d"}, kText16,
     enc(kPassword, kText16), "", 0},
    {"DoubleDashEndsOptions", {"-p", kPassword, "--", "-d"}, kText16, enc(kPassword, kText16), "", 0},
    {"PasswordTruncatedTo56Bytes", {"-p", k60}, kText16, enc(k60.substr(0, 56), kText16), "", 0},
    {"PasswordOf55Bytes", {"-p", k60.substr(0, 55)}, kText16, enc(k60.substr(0, 55), kText16), "", 0},

    // The password from the first line of a -k file.
    {"KeyFileLF", {"-k", "{key}"}, kText16, enc(kPassword, kText16), "", 0, kPassword + "\n"},
    {"KeyFileCRLF", {"-k", "{key}"}, kText16, enc(kPassword, kText16), "", 0, kPassword + "\r\n"},
    {"KeyFileNoLineEnding", {"-k", "{key}"}, kText16, enc(kPassword, kText16), "", 0, kPassword},
    {"KeyFileFirstLineOnly", {"-k", "{key}"}, kText16, enc(kPassword, kText16), "", 0,
     kPassword + "\nsecond line\n"},
    {"KeyFileInnerCRKept", {"-k", "{key}"}, kText16, enc("pass\rword", kText16), "", 0,
     "pass\rword\r\n"},
    {"KeyFileLoneCRKept", {"-k", "{key}"}, kText16, enc(kPassword + "\r", kText16), "", 0,
     kPassword + "\r"},
    {"KeyFileNulEndsPassword", {"-k", "{key}"}, kText16, enc(kPassword, kText16), "", 0,
     kPassword + std::string(1, '\0') + "rest\n"},
    {"KeyFileTruncatedTo56Bytes", {"-k", "{key}"}, kText16, enc(k60.substr(0, 56), kText16), "", 0,
     k60 + "\n"},
    {"KeyFileLineLongerThanBuffer", {"-k", "{key}"}, kText16, enc(k60.substr(0, 56), kText16), "", 0,
     k60 + std::string(500, 'x') + "\nsecond line\n"},
    {"KeyFileEmptyFirstLine", {"-k", "{key}"}, kText16, "", "quarnel: empty password\n", 1,
     "\r\n" + kPassword + "\n"},
    {"KeyFileEmpty", {"-k", "{key}"}, kText16, "", "quarnel: empty password\n", 1, ""},
    {"KeyFileThenPassword", {"-k", "{key}", "-p", kPassword}, kText16, enc(kPassword, kText16), "", 0,
     "first\n"},
    {"PasswordThenKeyFile", {"-p", "first", "-k", "{key}"}, kText16, enc(kPassword, kText16), "", 0,
     kPassword + "\n"},
    {"KeyFileToDecipher", {"-k", "{key}", "-d"}, enc(kPassword, kText16), kText16, "", 0,
     kPassword + "\n"},
    {"MissingKeyFile", {"-k", "{missing}"}, kText16, "", "quarnel: file open error {missing}\n", 1},
    {"MissingKeyFileBeforeBadOption", {"-o", "{out}", "-k", "{missing}", "-p"}, kText16, "",
     "quarnel: file open error {missing}\n", 1},
    {"DirectoryAsKeyFile", {"-k", "{dir}"}, kText16, "", "quarnel: read error", 1, "", 0, kPosixOnly},

    // Lengths and padding.
    {"EmptyInput", {"-p", kPassword}, "", "", "", 0},
    {"WholeBlocks", {"-p", kPassword}, kText16, enc(kPassword, kText16), "", 0},
    {"SevenBytesArePadded", {"-p", kPassword}, "seven b", enc(kPassword, "seven b" + zeros(1)), "", 0},
    {"TwentyBytesArePadded", {"-p", kPassword}, kText20, enc(kPassword, kText20 + zeros(4)), "", 0},
    {"DecipherReturnsPadding", {"-d", "-p", kPassword}, enc(kPassword, kText20), kText20 + zeros(4), "", 0},
    {"DecipherPartialBlock", {"-d", "-p", kPassword}, kText20, dec(kPassword, kText20.substr(0, 16)),
     "quarnel: input is not a whole number of 8-byte blocks\n", 1},
    {"SeveralChunks", {"-p", kPassword}, kLarge, enc(kPassword, kLarge), "", 0},
    {"SeveralChunksBack", {"-d", "-p", kPassword}, enc(kPassword, kLarge),
     kLarge + zeros(3), "", 0},

    // Files.
    {"FileToFile", {"-p", kPassword, "-f", "{in}", "-o", "{out}"}, kText20,
     enc(kPassword, kText20), "", 0},

    // Names and passwords beyond ASCII. Windows reads the command line in
    // UTF-16 and opens files by their UTF-16 names, so no name is out of reach;
    // a password must be exactly representable in the ANSI code page.
    {"NamesBeyondTheCodePage", {"-k", "{ukey}", "-f", "{uin}", "-o", "{uout}"}, kText20,
     enc(kPassword, kText20), "", 0, kPassword + "\n"},
    {"MissingNameBeyondTheCodePage", {"-p", kPassword, "-f", "{umissing}"}, "", "",
     "quarnel: file open error {umissing}\n", 1},
    {"PasswordInTheCodePage", {"-p", "café"}, kText16, enc(kCafeKey, kText16), "", 0},
    {"KeyFileBytesAsTheyAre", {"-k", "{key}"}, kText16, enc("caf\xc3\xa9", kText16), "", 0, "café\n"},
    {"CyrillicPasswordRefused", {"-p", "пароль"}, kText16, "", kNotInCodePage, 1, "", 0, kWindowsOnly},
    {"PolishPasswordRefused", {"-o", "{out}", "-p", "łódź"}, kText16, "", kNotInCodePage, 1, "", 0,
     kWindowsOnly},
    {"FullwidthPasswordRefused", {"-p", "ｐａｓｓ", "-p", kPassword}, kText16, "", kNotInCodePage, 1, "", 0,
     kWindowsOnly},
    {"FullwidthHyphenIsNoOption", {"-p", kPassword, "－d"}, kText16, enc(kPassword, kText16), "", 0},
    {"FullwidthQuotesSplitNothing", {"-p", kPassword, "-f", "{qin}"}, kText16, enc(kPassword, kText16),
     "", 0},

    // Output onto the run's own input or key file is refused before anything
    // is emptied, whatever the name that reaches the file; every row also
    // shows that {in}, {key} and standard input's file are left as they were.
    {"OutputIsInput", {"-p", kPassword, "-f", "{in}", "-o", "{in}"}, kText16, "",
     "quarnel: output is the input file {in}\n", 1},
    {"OutputIsInputSpelledOtherwise", {"-p", kPassword, "-f", "{in}", "-o", "{dir}/./in.bin"}, kText16, "",
     "quarnel: output is the input file {dir}/./in.bin\n", 1},
    {"OutputIsInputByHardLink", {"-p", kPassword, "-f", "{in}", "-o", "{hardlink}"}, kText16, "",
     "quarnel: output is the input file {hardlink}\n", 1, "", 0, kPosixOnly},
    {"OutputIsInputBySymbolicLink", {"-p", kPassword, "-f", "{symlink}", "-o", "{in}"}, kText16, "",
     "quarnel: output is the input file {in}\n", 1, "", 0, kPosixOnly},
    {"OutputIsStandardInput", {"-p", kPassword, "-o", "{dir}/stdin.bin"}, kText16, "",
     kOutputIsStandardInput, 1},
    {"OutputIsKeyFile", {"-k", "{key}", "-o", "{key}"}, kText16, "",
     "quarnel: output is the key file {key}\n", 1, kPassword + "\n"},
    {"OutputIsEarlierKeyFile", {"-k", "{key}", "-p", kPassword, "-o", "{key}"}, kText16, "",
     "quarnel: output is the key file {key}\n", 1, "first\n"},
    {"InputIsOutputAlreadyEmptied", {"-p", kPassword, "-o", "{out}", "-f", "{out}"}, kText16, "",
     "quarnel: input is the output file {out}\n", 1},
    {"InputIsStandardOutput", {"-p", kPassword, "-f", "{dir}/stdout.bin"}, kText16, "",
     "quarnel: input is the output file {dir}/stdout.bin\n", 1},
    {"InputAndOutputOnDevices", {"-p", kPassword, "-f", "/dev/null", "-o", "/dev/null"}, kText16, "", "",
     0, "", 0, kPosixOnly},

    // Bad input and failing resources; each row also pins what the run leaves
    // behind (the output, the messages). Usage errors and the empty password
    // are above, partial input under "Lengths and padding"; here the paths,
    // the streams and the allocator fail.
    {"MissingInput", {"-p", kPassword, "-f", "{missing}"}, "", "", "quarnel: file open error {missing}\n", 1},
    {"OutputCreatedBeforeMissingInput", {"-p", kPassword, "-o", "{out}", "-f", "{missing}"}, kText16,
     "", "quarnel: file open error {missing}\n", 1},
    {"UnwritableOutput", {"-p", kPassword, "-o", "{dir}/no/such/dir"}, kText16, "",
     "quarnel: file open error {dir}/no/such/dir\n", 1},
    {"DirectoryAsOutput", {"-p", kPassword, "-o", "{dir}"}, kText16, "",
     "quarnel: file open error {dir}\n", 1},
    {"DirectoryAsInput", {"-p", kPassword, "-f", "{dir}"}, "", "", "quarnel: read error", 1, "", 0, kPosixOnly},
    {"FullDevice", {"-p", kPassword, "-o", "/dev/full"}, kText16, "", "quarnel: write error", 1, "", 0,
     kPosixOnly},

    // Allocation failure, each allocation in turn: keying and the tool's
    // buffer, the only two; no block is written that the cipher did not fill.
    // The chunks themselves allocate nothing, so failing a third changes nothing.
    {"NoMemoryForContext", {"-p", kPassword}, kLarge, "", "quarnel: out of memory\n", 1, "", 1},
    {"NoMemoryForBuffer", {"-p", kPassword}, kLarge, "", "quarnel: out of memory\n", 1, "", 2},
    {"NoAllocationPerChunk", {"-p", kPassword}, kLarge, enc(kPassword, kLarge), "", 0, "", 3},

    // What the tool releases holds no plain text or key, on success and on
    // failure: the seam build reports any block released holding data.
    {"EncipherReleasesNothingReadable", {"-p", kPassword}, kLarge, enc(kPassword, kLarge), "", 0, "",
     kNoFailure},
    {"DecipherReleasesNothingReadable", {"-d", "-p", kPassword}, enc(kPassword, kLarge), kLarge + zeros(3),
     "", 0, "", kNoFailure},
    {"FailedDecipherReleasesNothingReadable", {"-d", "-k", "{key}"}, kText20,
     dec(kPassword, kText20.substr(0, 16)), "quarnel: input is not a whole number of 8-byte blocks\n", 1,
     kPassword + "\n", kNoFailure},
};

// The files a case's arguments may name, relative to its folder: a name with a
// non-ASCII letter, CJK and an astral character, and one with fullwidth quotes
// around what would be an option.
const std::string kUnicodeName = "données-日本-😀";
const std::pair<const char *, std::string> kFiles[] = {
    {"{in}", "in.bin"},
    {"{uin}", kUnicodeName + ".bin"},
    {"{qin}", "a＂ -d ＂b.bin"},
    {"{out}", "out.bin"},
    {"{uout}", kUnicodeName + ".bf"},
    {"{key}", "key.txt"},
    {"{ukey}", kUnicodeName + ".key"},
    {"{missing}", "missing.bin"},
    {"{umissing}", kUnicodeName + "-missing.bin"},
    {"{hardlink}", "hard-link.bin"},
    {"{symlink}", "symbolic-link.bin"},
};

std::string expand(std::string s, const std::string &dir)
{
    for (const auto &[name, file] : kFiles)
        for (std::size_t at; (at = s.find(name)) != std::string::npos;)
            s.replace(at, std::string(name).size(), dir + "/" + file);
    for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;)
        s.replace(at, 5, dir);
    return s;
}

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

class Tool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(Tool, Run)
{
    const ToolCase &t = GetParam();
#if defined(_WIN32)
    if (t.only == kPosixOnly)
        GTEST_SKIP() << "no such device or behaviour on this platform";
#else
    if (t.only == kWindowsOnly)
        GTEST_SKIP() << "arguments are bytes here, with no code page";
#endif
#if !defined(QUARNEL_ALLOC_SEAM)
    if (t.fail_alloc)
        GTEST_SKIP() << "no allocator seam in this build";
#endif
    const std::string dir = std::string("tool_cases/") + t.name;
    std::filesystem::remove_all(std::filesystem::u8path(dir));
    std::filesystem::create_directories(dir);
    for (const char *input : {"{in}", "{uin}", "{qin}"})
        write_file(expand(input, dir), t.input);
    for (const char *key : {"{key}", "{ukey}"})
        write_file(expand(key, dir), t.key_file);
    for (const std::string &a : t.args) {
        if (a == "{hardlink}")
            std::filesystem::create_hard_link(expand("{in}", dir), expand(a, dir));
        if (a == "{symlink}")
            std::filesystem::create_symlink("in.bin", expand(a, dir));
    }

    std::vector<std::string> args;
    std::string out_file;
    for (const std::string &a : t.args) {
        args.push_back(expand(a, dir));
        if (a == "{out}" || a == "{uout}")
            out_file = args.back();
    }
    const ToolRun run = run_tool(program_path(t.fail_alloc ? "quarnel_seam" : "quarnel"), args,
                                 t.input, dir, t.fail_alloc);

    EXPECT_EQ(run.status, t.status);
    const std::string output = out_file.empty() ? run.out : read_file(out_file);
    EXPECT_EQ(output.size(), t.output.size());
    EXPECT_TRUE(output == t.output) << "output differs";
    if (!out_file.empty()) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(out_file))) << "no output file";
        EXPECT_EQ(run.out, "");
    }
    if (t.err == kAnyText)
        EXPECT_NE(run.err, "");
    else if (t.err.empty())
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(expand(t.err, dir)), std::string::npos) << "stderr: " << run.err;
    EXPECT_EQ(run.err.find(ALLOC_SEAM_DIRTY), std::string::npos) << "stderr: " << run.err;

    // The tool never writes to its input or its key file.
    EXPECT_TRUE(read_file(expand("{in}", dir)) == t.input) << "input file changed";
    EXPECT_TRUE(read_file(dir + "/stdin.bin") == t.input) << "standard input's file changed";
    EXPECT_TRUE(read_file(expand("{key}", dir)) == t.key_file) << "key file changed";
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Tool, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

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
    const std::string password = "a password of the listing";
    const std::string chunk(65536, 'x');
    const std::vector<std::vector<std::string>> command_lines = {
        {"-p", password}, {"-dp" + password}, {"-p", password, "-d"}};
    for (const std::vector<std::string> &args : command_lines) {
        SCOPED_TRACE(args[0]);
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
        EXPECT_EQ(listing.find(password), std::string::npos) << "the password is still listed";
        EXPECT_EQ(listing.find(password.substr(0, 4)), std::string::npos);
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
#endif

}  // namespace
