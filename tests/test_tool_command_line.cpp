// quarnel as a process, its command line and its messages: one table of
// command lines with the bytes expected on standard output (or in the -o
// file), the text on standard error and the exit status; help and version
// wherever they stand; an operand refused before anything is opened.
#include "alloc_hooks.h"
#include "support.h"
#include "tool_cases.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#else
#include <sys/wait.h>
#endif

namespace {

const std::string k60 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";

// A -p password's bytes are the ANSI code page's on Windows (1252 under the
// tests' Wine), the argument's own bytes elsewhere.
#if defined(_WIN32)
const std::string kCafeKey = "caf\xe9";
#else
const std::string kCafeKey = "caf\xc3\xa9";
#endif

// cmd opens a file for standard input without sharing it for writing, so
// there the output cannot even be opened.
#if defined(_WIN32)
const char kOutputIsStandardInput[] = "quarnel: file open error {dir}/stdin.bin\n";
#else
const char kOutputIsStandardInput[] = "quarnel: output is the input file {dir}/stdin.bin\n";
#endif

// A device that is no file, which every run may read and write at once.
#if defined(_WIN32)
const char kNullDevice[] = "NUL";
#else
const char kNullDevice[] = "/dev/null";
#endif

// Every file's identity made the same index on volumes of their own.
const char kOneIndex[] = "QUARNEL_ONE_INDEX";

const ToolCase kCases[] = {
    // Usage and options.
    {"NoArguments", {}, "", kUsage, "", 1},
    {"NoPassword", {"-d"}, "data", kUsage, "", 1},
    {"UnknownOption", {"-x", "-p", kPassword}, "", kUsage, kOneMessage, 1},
    // An unknown letter heading a group is refused as one alone: the letters
    // after it are not taken (the input is cipher text, which -d would take).
    {"UnknownLetterHeadingAGroup", {"-xd", "-p", kPassword}, enc(kPassword, kText16), kUsage, kOneMessage, 1},
    {"MissingOptionArgument", {"-p"}, "", kUsage, kOneMessage, 1},
    {"EmptyPassword", {"-p", ""}, kText16, "", "quarnel: empty password\n", 1},
    {"ArgumentJoinedToOption", {"-p" + kPassword}, kText16, enc(kPassword, kText16), "", 0},
    {"GroupedOptions", {"-dp", kPassword}, enc(kPassword, kText16), kText16, "", 0},
    {"DecipherBeforePassword", {"-d", "-p", kPassword}, enc(kPassword, kText16), kText16, "", 0},
    {"DecipherAfterPassword", {"-p", kPassword, "-d"}, enc(kPassword, kText16), kText16, "", 0},
    {"DecipherGivenTwice", {"-d", "-d", "-p", kPassword}, enc(kPassword, kText16), kText16, "", 0},
    {"DecipherGroupedWithItself", {"-ddp", kPassword}, enc(kPassword, kText16), kText16, "", 0},
    {"LaterPasswordWins", {"-p", "first", "-p", kPassword}, kText16, enc(kPassword, kText16), "", 0},
    // A shorter later password keeps nothing of the longer one before it.
    {"LaterShorterPasswordWins", {"-p", kPassword, "-p", "first"}, kText16, enc("first", kText16), "", 0},
    // An argument after the options is refused, with nothing opened: the
    // input comes from -f or standard input, never from an operand.
    {"OperandRefused", {"-p", kPassword, "{in}"}, kText16, kUsage,
     "quarnel: unexpected argument {in}; give the input with -f\n", 1},
    {"LoneDashRefused", {"-p", kPassword, "-"}, kText16, kUsage,
     "quarnel: unexpected argument -; give the input with -f\n", 1},
    {"OptionAfterDoubleDashRefused", {"-p", kPassword, "--", "-d"}, kText16, kUsage,
     "quarnel: unexpected argument -d; give the input with -f\n", 1},
    {"DoubleDashAtTheEnd", {"-p", kPassword, "--"}, kText16, enc(kPassword, kText16), "", 0},
    {"PasswordTruncatedTo56Bytes", {"-p", k60}, kText16, enc(k60.substr(0, 56), kText16), "", 0},
    {"PasswordOf55Bytes", {"-p", k60.substr(0, 55)}, kText16, enc(k60.substr(0, 55), kText16), "", 0},
    // An option's argument is no option, help's letter included; --help and
    // --version are the only long options.
    {"PasswordSpelledLikeHelp", {"-p", "-h"}, kText16, enc("-h", kText16), "", 0},
    {"UnknownLongOption", {"--helpx", "-p", kPassword}, "", kUsage, kOneMessage, 1},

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
    {"DirectoryAsKeyFile", {"-k", "{dir}"}, kText16, "", "quarnel: read error: Is a directory\n", 1, "", 0,
     kPosixOnly},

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
    // -o empties a longer file it names, whatever the direction or the input.
    {"FileOverLongerFile", {"-p", kPassword, "-f", "{in}", "-o", "{old}"}, kText20,
     enc(kPassword, kText20), "", 0},
    {"StandardInputDecipheredOverLongerFile", {"-d", "-p", kPassword, "-o", "{old}"},
     enc(kPassword, kText16), kText16, "", 0},
    {"EmptyInputEmptiesTheOutput", {"-p", kPassword, "-o", "{old}"}, "", "", "", 0},
    // A -o replaced by a later one is left as it was, and may be the input.
    {"ReplacedOutputIsTheInput", {"-p", kPassword, "-o", "{in}", "-o", "{out}", "-f", "{in}"}, kText20,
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
    {"FullwidthHyphenIsNoOption", {"-p", kPassword, "－d"}, kText16, kUsage,
     "quarnel: unexpected argument －d; give the input with -f\n", 1},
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
    {"OutputIsFirstOfTwoKeyFiles", {"-k", "{key}", "-k", "{key2}", "-o", "{key}"}, kText16, "",
     "quarnel: output is the key file {key}\n", 1, kPassword + "\n"},
    {"OutputBeforeKeyFileIsKeyFile", {"-o", "{key}", "-k", "{key}"}, kText16, "",
     "quarnel: output is the key file {key}\n", 1, kPassword + "\n"},
    {"OutputIsSecondOfTwoKeyFiles", {"-k", "{key}", "-k", "{key2}", "-o", "{key2}"}, kText16, "",
     "quarnel: output is the key file {key2}\n", 1, kPassword + "\n"},
    {"OutputBeforeInputIsInput", {"-p", kPassword, "-o", "{old}", "-f", "{old}"}, kText16, kOldContent,
     "quarnel: output is the input file {old}\n", 1},
    {"InputIsStandardOutput", {"-p", kPassword, "-f", "{dir}/stdout.bin"}, kText16, "",
     "quarnel: input is the output file {dir}/stdout.bin\n", 1},
    {"SameIndexOnAnotherVolume", {"-k", "{key}", "-f", "{in}", "-o", "{out}"}, kText20,
     enc(kPassword, kText20), "", 0, kPassword + "\n", kNoFailure, kAnywhere, kOneIndex},
    {"SameIndexOnTheSameVolume", {"-p", kPassword, "-f", "{in}", "-o", "{in}"}, kText16, "",
     "quarnel: output is the input file {in}\n", 1, "", kNoFailure, kAnywhere, kOneIndex},
    {"InputAndOutputOnDevices", {"-p", kPassword, "-f", kNullDevice, "-o", kNullDevice}, kText16, "", "", 0},
    // A standard stream on a file on disk that tells nothing of its identity
    // is refused where it might be another of the run's files, and only there.
    {"UntoldStandardOutputRefused", {"-p", kPassword, "-f", "{in}"}, kText20, "",
     "quarnel: cannot tell which file standard output is; give it with -o\n", 1, "", kNoFailure, kAnywhere,
     "QUARNEL_UNTOLD_FD=1"},
    {"UntoldStandardOutputBesideAKeyFile", {"-k", "{key}", "-f", kNullDevice}, "", "",
     "quarnel: cannot tell which file standard output is; give it with -o\n", 1, kPassword + "\n", kNoFailure,
     kAnywhere, "QUARNEL_UNTOLD_FD=1"},
    {"UntoldStandardInputRefused", {"-p", kPassword, "-o", "{out}"}, kText20, "",
     "quarnel: cannot tell which file standard input is; give it with -f\n", 1, "", kNoFailure, kAnywhere,
     "QUARNEL_UNTOLD_FD=0"},
    {"UntoldStandardOutputBesideADevice", {"-p", kPassword, "-f", kNullDevice}, "", "", "", 0, "", kNoFailure,
     kAnywhere, "QUARNEL_UNTOLD_FD=1"},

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
    {"DirectoryAsInput", {"-p", kPassword, "-f", "{dir}"}, "", "", "quarnel: read error: Is a directory\n", 1,
     "", 0, kPosixOnly},
    {"FullDevice", {"-p", kPassword, "-o", "/dev/full"}, kText16, "", "quarnel: write error", 1, "", 0,
     kPosixOnly},
    {"OutputFailsAtClose", {"-p", kPassword, "-o", "{out}"}, kText20, enc(kPassword, kText20),
     "quarnel: write error: Disk quota exceeded\n", 1, "", kNoFailure, kAnywhere, kFailClose},
    {"StandardOutputFailsAtClose", {"-d", "-p", kPassword}, enc(kPassword, kText16), kText16,
     "quarnel: write error: Disk quota exceeded\n", 1, "", kNoFailure, kAnywhere, kFailClose},
    // The blocks read before the error are written; the partial one is not.
    {"ReadErrorAfterSomeData", {"-p", kPassword, "-f", "{in}"}, kText20, enc(kPassword, kText20.substr(0, 8)),
     kFaultedRead, 1, "", kNoFailure, kAnywhere, kFailReadAfter12},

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

TEST_P(Tool, Run)
{
    const ToolCase &t = GetParam();
    if (const char *why = not_here(t.only, t.fail_alloc, t.fault))
        GTEST_SKIP() << why;
    const std::string dir = std::string("tool_cases/") + t.name;
    std::filesystem::remove_all(std::filesystem::u8path(dir));
    std::filesystem::create_directories(dir);
    for (const char *input : {"{in}", "{uin}", "{qin}"})
        write_file(expand(input, dir), t.input);
    for (const char *key : {"{key}", "{key2}", "{ukey}"})
        write_file(expand(key, dir), t.key_file);
    write_file(expand("{old}", dir), kOldContent);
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
        if (a == "{out}" || a == "{uout}" || a == "{old}")
            out_file = args.back();
    }
    if (t.fault)
        set_environment(t.fault);
    const ToolRun run = run_tool(program_path(t.fail_alloc ? "quarnel_seam" : "quarnel"), args,
                                 t.input, dir, t.fail_alloc);
    if (t.fault)
        unset_environment(t.fault);

    EXPECT_EQ(run.status, t.status);
    const std::string output = out_file.empty() ? run.out : read_file(out_file);
    EXPECT_EQ(output.size(), t.output.size());
    EXPECT_TRUE(output == t.output) << "output differs";
    if (!out_file.empty()) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(out_file))) << "no output file";
        EXPECT_EQ(run.out, "");
    }
    expect_said(run.err, expand(t.err, dir));
    EXPECT_EQ(run.err.find(ALLOC_SEAM_DIRTY), std::string::npos) << "stderr: " << run.err;

    // The tool never writes to its input or its key file.
    EXPECT_TRUE(read_file(expand("{in}", dir)) == t.input) << "input file changed";
    EXPECT_TRUE(read_file(dir + "/stdin.bin") == t.input) << "standard input's file changed";
    EXPECT_TRUE(read_file(expand("{key}", dir)) == t.key_file) << "key file changed";
    EXPECT_TRUE(read_file(expand("{key2}", dir)) == t.key_file) << "second key file changed";
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Tool, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Help and version ----

const std::string kVersionText =
    std::string("quarnel ") + QUARNEL_VERSION + "\n" + QUARNEL_COPYRIGHT + "; MIT License, with no warranty\n";

enum Asked { kHelpAsked, kVersionAsked, kNeitherAsked };

struct AskCase {
    const char *name;
    std::vector<std::string> args;  // {out} holds "old" before the run, {new} does not exist
    Asked asked;
};

const AskCase kAskCases[] = {
    {"Help", {"-h"}, kHelpAsked},
    {"LongHelp", {"--help"}, kHelpAsked},
    {"Version", {"-V"}, kVersionAsked},
    {"LongVersion", {"--version"}, kVersionAsked},
    {"HelpGrouped", {"-dh"}, kHelpAsked},
    // Wherever it stands among the options, nothing else is done: no file
    // opened, created or emptied, no key file read, no password taken.
    {"HelpAfterFiles", {"-o", "{out}", "-f", "{missing}", "-h"}, kHelpAsked},
    {"VersionBeforeFiles", {"-V", "-o", "{new}", "-k", "{missing}"}, kVersionAsked},
    {"VersionAfterJoinedArguments", {"-o{new}", "-pword", "-dV"}, kVersionAsked},
    {"LongHelpLast", {"-d", "-p", kPassword, "-o", "{new}", "--help"}, kHelpAsked},
    {"HelpAfterUnknownOption", {"-x", "-h"}, kHelpAsked},
    // Not an option where the parser would not read one.
    {"HelpAsArgument", {"-o", "{new}", "-k", "-h"}, kNeitherAsked},
    {"HelpAfterDoubleDash", {"-p", kPassword, "--", "-h"}, kNeitherAsked},
    {"VersionAfterOperand", {"-p", kPassword, "operand", "-V"}, kNeitherAsked},
    {"LongWordWithHelpLetter", {"--hV"}, kNeitherAsked},
};

void PrintTo(const AskCase &c, std::ostream *os) { *os << c.name; }

class Ask : public ::testing::TestWithParam<AskCase> {};

TEST_P(Ask, AnswersAndDoesNothingElse)
{
    const AskCase &t = GetParam();
    const std::string dir = std::string("ask_cases/") + t.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(dir + "/out.bin", "old");
    std::vector<std::string> args;
    for (std::string a : t.args) {
        for (const auto &[name, file] : {std::pair<std::string, std::string>{"{out}", "out.bin"},
                                         {"{new}", "new.bin"}, {"{missing}", "missing.bin"}})
            if (const std::size_t at = a.find(name); at != std::string::npos)
                a.replace(at, name.size(), dir + "/" + file);
        args.push_back(a);
    }
    const ToolRun run = run_tool(program_path("quarnel"), args, kText16, dir);

    if (t.asked == kNeitherAsked) {
        EXPECT_EQ(run.out.find("usage: quarnel"), std::string::npos);
        EXPECT_EQ(run.out.find(kVersionText), std::string::npos);
        return;
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir + "/out.bin"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir + "/new.bin"));
    if (t.asked == kVersionAsked) {
        EXPECT_EQ(run.out, kVersionText);
        return;
    }
    // The help: the synopsis first, every option, the prompt's rule, the
    // manual, in at most 25 lines of 80 columns.
    EXPECT_EQ(run.out.rfind("usage: quarnel [-d] [-k KEYFILE | -p PASSWORD] [-f INPUT] [-o OUTPUT] [-j N]\n", 0), 0u)
        << run.out;
    for (const char *option : {"\n  -d ", "\n  -f INPUT ", "\n  -o OUTPUT ", "\n  -k KEYFILE ", "\n  -p PASSWORD ",
                               "\n  -j N ", "\n  -h, --help ", "\n  -V, --version "})
        EXPECT_NE(run.out.find(option), std::string::npos) << "no line for" << option;
    EXPECT_NE(run.out.find("replacing an existing file"), std::string::npos);
    EXPECT_NE(run.out.find("neither -k nor -p the password is asked for at the terminal"), std::string::npos);
    EXPECT_NE(run.out.find("man quarnel"), std::string::npos);
    std::istringstream lines(run.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_LE(count, 25);
}

INSTANTIATE_TEST_SUITE_P(HelpAndVersion, Ask, ::testing::ValuesIn(kAskCases),
                         [](const auto &info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// The help that cannot be written is a failure, not a success.
TEST(ToolProcess, HelpToAFullDeviceFails)
{
    const std::string dir = "ask_cases/FullDevice";
    std::filesystem::create_directories(dir);
    const std::string command = std::string(tool_emulator() ? tool_emulator() : "") + " '" +
                                program_path("quarnel") + "' -h > /dev/full 2> " + dir + "/stderr.txt";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(read_file(dir + "/stderr.txt"), "quarnel: write error: No space left on device\n");
}
#endif

// An operand is refused before any option is acted on: not even the new file
// that -o names is created. The options end at the operand, so an option
// after it is the operand's company, not an option.
TEST(ToolOperand, RefusedBeforeAnythingIsOpened)
{
    const std::string dir = "kept_cases/OperandOpensNothing";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-o", dir + "/new.bin", "-p", kPassword, dir + "/in.bin"},
             {"-o", dir + "/new.bin", dir + "/in.bin", "-x"}}) {
        SCOPED_TRACE(args.back());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        write_file(dir + "/in.bin", kText20);
        const ToolRun run = run_tool(program_path("quarnel"), args, kText20, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_NE(run.err.find("quarnel: unexpected argument " + dir + "/in.bin; give the input with -f\n"),
                  std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/new.bin")) << "-o was acted on";
    }
}

}  // namespace
