// quarnel as a process: one table of command lines with the bytes expected on
// standard output (or in the -o file), the text on standard error and the
// exit status.
#include "alloc_hooks.h"
#include "support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

const char kUsage[] = "quarnel: [df] [-p passwd] [inputfile]\n";
const char kAnyText[] = "<any>";  // stderr must say something; its words are the platform's
const char kOneMessage[] = "<one>";  // stderr must say one line, in the platform's words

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

// A device that is no file, which every run may read and write at once.
#if defined(_WIN32)
const char kNullDevice[] = "NUL";
#else
const char kNullDevice[] = "/dev/null";
#endif

// A fail_alloc that is never reached: the seam build, failing nothing.
const int kNoFailure = INT_MAX;

// Faults the seam build plants on request (tests/tool_hooks.cpp): the output
// failing when it is closed, as on a full disk or a lost network file system;
// and the input failing for real (its descriptor turned into a directory's)
// once 12 bytes have been read.
const char kFailClose[] = "QUARNEL_FAIL_CLOSE";
const char kFailReadAfter12[] = "QUARNEL_FAIL_READ_AFTER=12";
// What such a read says: natively the descriptor is a directory's, on Windows
// one open for writing only.
#if defined(_WIN32)
const char kFaultedRead[] = "quarnel: read error: Bad file descriptor\n";
#else
const char kFaultedRead[] = "quarnel: read error: Is a directory\n";
#endif
// Every file's identity made the same index on volumes of their own.
const char kOneIndex[] = "QUARNEL_ONE_INDEX";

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

const std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// What {old} holds before the run: longer than any output it receives there.
const std::string kOldContent = string_of(pseudo_random(1000, 9));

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
    {"{key2}", "key2.txt"},
    {"{old}", "old.bin"},
    {"{ukey}", kUnicodeName + ".key"},
    {"{missing}", "missing.bin"},
    {"{umissing}", kUnicodeName + "-missing.bin"},
    {"{hardlink}", "hard-link.bin"},
    {"{symlink}", "symbolic-link.bin"},
    {"{archive}", "archive.bf"},
};

// "NAME" or "NAME=VALUE" in the environment of the processes started next.
void set_environment(const std::string &setting)
{
    const std::size_t eq = setting.find('=');
    const std::string name = setting.substr(0, eq);
    const std::string value = eq == std::string::npos ? "1" : setting.substr(eq + 1);
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_environment(const std::string &setting)
{
    const std::string name = setting.substr(0, setting.find('='));
#if defined(_WIN32)
    _putenv_s(name.c_str(), "");
#else
    unsetenv(name.c_str());
#endif
}

std::string expand(std::string s, const std::string &dir)
{
    for (const auto &[name, file] : kFiles)
        for (std::size_t at; (at = s.find(name)) != std::string::npos;)
            s.replace(at, std::string(name).size(), dir + "/" + file);
    for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;)
        s.replace(at, 5, dir);
    return s;
}

#if !defined(QUARNEL_ALLOC_SEAM)
// Whether the seam build here, which has no allocator seam and no
// tests/tool_hooks.cpp (Windows), plants `fault` ("NAME" or "NAME=VALUE"):
// those of tests/stream_hooks.cpp. Natively it plants every fault.
bool seam_plants(const char *fault)
{
    if (fault == nullptr)
        return false;
    const std::string name = std::string(fault).substr(0, std::string(fault).find('='));
    return name == "QUARNEL_FAIL_WRITE_AT" || name == "QUARNEL_SLOW_CHUNK" || name == "QUARNEL_FAIL_READ_AFTER";
}
#endif

// Why a row cannot run in this build, or null when it can. A row for the seam
// build (`fail_alloc`) that fails no allocation (kNoFailure) may run where the
// build plants its fault.
const char *not_here(Only only, int fail_alloc, const char *fault)
{
#if defined(_WIN32)
    if (only == kPosixOnly)
        return "no such device, fault or behaviour on this platform";
#else
    if (only == kWindowsOnly)
        return "arguments are bytes here, with no code page";
#endif
#if !defined(QUARNEL_ALLOC_SEAM)
    if (fail_alloc && !(fail_alloc == kNoFailure && seam_plants(fault)))
        return "no seam build here";
#endif
    (void)fail_alloc;
    (void)fault;
    return nullptr;
}

// Standard error says `expected` (a text it must contain), anything at all
// (kAnyText) or, for "", nothing.
void expect_said(const std::string &err, const std::string &expected)
{
    if (expected == kAnyText)
        EXPECT_NE(err, "");
    else if (expected == kOneMessage)
        EXPECT_TRUE(!err.empty() && err.find('\n') == err.size() - 1) << "stderr: " << err;
    else if (expected.empty())
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(expected), std::string::npos) << "stderr: " << err;
}

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

class Tool : public ::testing::TestWithParam<ToolCase> {};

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
        {"OutputClosedNamedAsDevStdout", {"-p", kPassword, "-f", "{in}", "-o", "/dev/stdout"}, "", {1},
         "quarnel: write error: Bad file descriptor\n", 1, "", Streams::kTheTest, "", "", kPosixOnly},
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

std::wstring wide_text(const std::string &utf8)
{
    std::wstring wide(utf8.size() + 1, L'\0');
    wide.resize(std::size_t(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], int(wide.size()))) - 1);
    return wide;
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
int pending_in(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
}

// In a child: becomes `program` with `args`, through the shell and the
// emulator where there is one. Never returns (127 when nothing could run).
[[noreturn]] void exec_tool(const std::string &program, const std::vector<std::string> &args)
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

// A key line read from a pipe that goes on with the data: the tool takes the
// line and nothing more, so every byte after it is enciphered. Through
// /dev/stdin on the standard input's pipe, and through a named pipe that is
// the standard input too.
TEST(ToolProcess, KeyLineFromAPipeLeavesTheDataAfterIt)
{
    const std::string data = string_of(pseudo_random(1000, 21));
    const std::string sent = kPassword + "\n" + data;
    const std::string dir = "tool_cases/KeyLineFromAPipe";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        SCOPED_TRACE("-k /dev/stdin");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], sent.data(), sent.size()), ssize_t(sent.size()));
        close(p[1]);
        const ToolRun run = run_on_descriptor({"-k", "/dev/stdin"}, p[0], dir, [] {});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == enc(kPassword, data)) << run.out.size() << " bytes out";
    }
    {
        SCOPED_TRACE("-k FIFO < FIFO");
        const std::string fifo = dir + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        const int watch = fcntl(in, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(in, 0);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, sent.data(), sent.size()), ssize_t(sent.size()));
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
        // The writer stays open until the tool has opened the pipe by name
        // and begun on the key; closed before, it would leave that open
        // waiting for a writer for ever.
        const ToolRun run = run_on_descriptor({"-k", fifo}, in, dir, [&] {
            EXPECT_TRUE(wait_until([&] { return pending_in(watch) != int(sent.size()); }))
                << "the tool never began on the key";
            close(writer);
            close(watch);
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == enc(kPassword, data)) << run.out.size() << " bytes out";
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

// ---- Several workers ----

const std::size_t kChunkBytes = 65536;  // the tool's chunk

// Plain text that a chunk buffer the run has finished with must not keep.
const std::string kPhrase = "plain text the ring must not keep. ";

// The ring of a pool of n workers: its chunks, and where the first chunk
// to reuse a slot lies (after the 4 chunks done before the workers start).
std::size_t ring_of(std::size_t workers) { return 2 * workers + 2; }

// -j 1, the loop that starts no thread, and the pooled loop at each count:
// the very same bytes, both ways, at lengths about a chunk, about the 4
// chunks done before any worker starts, and about the first reuse of a slot
// of the ring (chunk 10 with -j 2, 12 with -j 3, 22 with 8 workers, the
// default on a machine of 8 processors or more).
struct LengthCase {
    const char *name;
    std::size_t length;
};

const LengthCase kLengths[] = {
    {"Empty", 0},
    {"OneByte", 1},
    {"OneBlock", 8},
    {"ChunkLessOne", kChunkBytes - 1},
    {"Chunk", kChunkBytes},
    {"ChunkAndOne", kChunkBytes + 1},
    {"FourChunksLessOne", 4 * kChunkBytes - 1},
    {"FourChunks", 4 * kChunkBytes},
    {"FourChunksAndOne", 4 * kChunkBytes + 1},
    {"FourChunksAndABlock", 4 * kChunkBytes + 8},
    {"FiveChunksAndThree", 5 * kChunkBytes + 3},
    {"TenChunksLessABlock", 10 * kChunkBytes - 8},
    {"TenChunks", 10 * kChunkBytes},
    {"TenChunksAndSeven", 10 * kChunkBytes + 7},
    {"TwelveChunksAndNine", 12 * kChunkBytes + 9},
    {"TwentyTwoChunksAndFive", 22 * kChunkBytes + 5},
    {"FortyChunksAndOne", 40 * kChunkBytes + 1},
};

void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }

class Workers : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Workers, SameBytesAsOneThread)
{
    const LengthCase &c = GetParam();
    const std::string dir = std::string("tool_cases/Workers") + c.name;
    std::filesystem::remove_all(dir);
    const std::string plain = string_of(pseudo_random(c.length, uint32_t(c.length) + 1));
    const std::string cipher = enc(kPassword, plain);
    const std::string padded = plain + zeros(cipher.size() - plain.size());
    const std::size_t whole = plain.size() / 8 * 8;
    struct Direction {
        const char *what;
        std::vector<std::string> args;
        std::string input, output, err;
        int status;
    };
    std::vector<Direction> directions = {
        {"enciphering", {"-p", kPassword}, plain, cipher, "", 0},
        {"deciphering", {"-d", "-p", kPassword}, cipher, padded, "", 0},
    };
    if (whole != plain.size())
        directions.push_back({"deciphering stray bytes", {"-d", "-p", kPassword}, plain,
                              dec(kPassword, plain.substr(0, whole)),
                              "quarnel: input is not a whole number of 8-byte blocks\n", 1});
    for (const Direction &d : directions)
        for (const char *workers : {"1", "2", "3", ""}) {
            SCOPED_TRACE(std::string(d.what) + (*workers ? std::string(" with -j ") + workers : " by default"));
            std::vector<std::string> args = d.args;
            if (*workers)
                args.insert(args.begin(), {"-j", workers});
            const ToolRun run = run_tool(program_path("quarnel"), args, d.input, dir);
            EXPECT_EQ(run.status, d.status);
            EXPECT_EQ(run.err, d.err);
            EXPECT_EQ(run.out.size(), d.output.size());
            EXPECT_TRUE(run.out == d.output) << "output differs";
        }
}

INSTANTIATE_TEST_SUITE_P(Lengths, Workers, ::testing::ValuesIn(kLengths),
                         [](const auto &info) { return std::string(info.param.name); });

// A bad -j is a usage error before any option is acted on: the message, the
// usage line, status 1, and no file touched, an existing output as it was
// and a new one not created.
TEST(Workers, BadCountTouchesNothing)
{
    const std::string dir = "tool_cases/WorkersBadCount";
    for (const std::string count : {"0", "-1", "65", "99999999999999999999", "abc", "a", "1a", "4x", "", " 4", "+4", "0x4"}) {
        SCOPED_TRACE("-j '" + count + "'");
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        write_file(dir + "/old.bin", kOldContent);
        const ToolRun run = run_tool(program_path("quarnel"),
                                     {"-o", dir + "/old.bin", "-o", dir + "/new.bin", "-j", count, "-p", kPassword},
                                     kText16, dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "quarnel: bad worker count " + count + "; give -j a number from 1 to 64\n");
        EXPECT_TRUE(read_file(dir + "/old.bin") == kOldContent) << "the existing output changed";
        EXPECT_FALSE(std::filesystem::exists(dir + "/new.bin")) << "the new output was created";
    }
    // The bounds and the spellings taken.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-j", "1"}, {"-j64"}, {"-j", "08"}, {"-j", "0", "-j", "2"}}) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-p", kPassword});
        const ToolRun run = run_tool(program_path("quarnel"), all, kText20, dir);
        if (args.size() == 4) {  // every -j is checked, not only the last
            EXPECT_EQ(run.status, 1);
            continue;
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == enc(kPassword, kText20));
    }
}

#if defined(QUARNEL_WIPE_LOG_SEAM)
// Failures with the workers running, in the seam build (tests/stream_hooks.cpp
// on every platform, tests/tool_hooks.cpp natively): a write failing at the
// k-th chunk, a read failing part way, a chunk transformed 200 ms late so
// that later ones are done before it, every wait and the writer's unlocks
// slowed so that a thread is about to wait as the stop comes. Each gives
// status 1 and the message of
// one thread, the output is the prefix written before the failure and never
// a later chunk before an earlier one, and every chunk buffer of the ring is
// wiped (the wipe log; natively the allocator seam also reports a block
// released holding data).
struct WorkerFault {
    const char *name;
    std::vector<std::string> args;  // before -p; {dir} is the case's folder
    std::vector<std::string> faults;
    bool decipher;          // the input is the cipher text of the data, deciphered
    std::size_t written;    // bytes of the full output expected
    std::string err;
    int status;
    std::size_t ring;       // chunk buffers wiped at least: 1 + the ring, or 1 if no pool started
    Only only = kAnywhere;
    const char *endless = nullptr;  // -f this endless input of zeros instead of the data
    int runs = 1;                   // times the run is made, for a fault that shows by chance
    int time_out = 0;               // seconds before a run that hangs is killed; 0 for the usual
};

TEST(Workers, FailuresStopEveryWorkerAndLeaveAPrefix)
{
    // 12 chunks and 5 bytes: 4 before the workers, then the ring of -j 3
    // (8 chunks) used once and begun again.
    const std::string plain = string_of(pseudo_random(12 * kChunkBytes + 5, 31));
    const std::string cipher = enc(kPassword, plain);
    const std::string C = std::to_string(kChunkBytes);
    const char kNoSpace[] = "quarnel: write error: No space left on device\n";
    const char kIsDirectory[] = "quarnel: read error: Is a directory\n";
    const WorkerFault cases[] = {
        {"write fails at the first chunk", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=1"}, false, 0, kNoSpace, 1, 1},
        {"write fails before the workers start", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=4"}, false, 3 * kChunkBytes,
         kNoSpace, 1, 1},
        {"write fails at the first chunk of the workers", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=5"}, false,
         4 * kChunkBytes, kNoSpace, 1, 1 + ring_of(3)},
        {"write fails in the ring", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=9"}, false, 8 * kChunkBytes, kNoSpace, 1,
         1 + ring_of(3)},
        {"write fails at the last chunk", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=13"}, false, 12 * kChunkBytes,
         kNoSpace, 1, 1 + ring_of(3)},
        {"write fails with two workers", {"-j", "2"}, {"QUARNEL_FAIL_WRITE_AT=11"}, false, 10 * kChunkBytes, kNoSpace,
         1, 1 + ring_of(2)},
        {"write fails by default", {}, {"QUARNEL_FAIL_WRITE_AT=7"}, false, 6 * kChunkBytes, kNoSpace, 1, 1},
        {"write fails behind a late chunk", {"-j", "3"}, {"QUARNEL_SLOW_CHUNK=6", "QUARNEL_FAIL_WRITE_AT=8"}, false,
         7 * kChunkBytes, kNoSpace, 1, 1 + ring_of(3)},
        {"write fails at the late chunk", {"-j", "3"}, {"QUARNEL_SLOW_CHUNK=7", "QUARNEL_FAIL_WRITE_AT=7"}, false,
         6 * kChunkBytes, kNoSpace, 1, 1 + ring_of(3)},
        {"a late chunk is still written in its place", {"-j", "3"}, {"QUARNEL_SLOW_CHUNK=6"}, false, cipher.size(),
         "", 0, 1 + ring_of(3)},
        {"a late chunk deciphering", {"-d", "-j", "2"}, {"QUARNEL_SLOW_CHUNK=9"}, true, cipher.size(), "", 0,
         1 + ring_of(2)},
        {"a late chunk before stray bytes", {"-d", "-j", "3"}, {"QUARNEL_SLOW_CHUNK=5"}, false,
         12 * kChunkBytes, "quarnel: input is not a whole number of 8-byte blocks\n", 1, 1 + ring_of(3)},
        {"read fails in the ring", {"-j", "3"}, {"QUARNEL_FAIL_READ_AFTER=" + std::to_string(7 * kChunkBytes + 12)},
         false, 7 * kChunkBytes + 8, kIsDirectory, 1, 1 + ring_of(3), kPosixOnly},
        {"read fails once, and the data after it is not read", {"-j", "3"},
         {"QUARNEL_FAIL_READ_AFTER=" + std::to_string(7 * kChunkBytes + 12), "QUARNEL_READ_RECOVERS"}, false,
         7 * kChunkBytes + 8, kIsDirectory, 1, 1 + ring_of(3), kPosixOnly},
        {"read fails at a chunk's end", {"-j", "3"}, {"QUARNEL_FAIL_READ_AFTER=" + std::to_string(11 * kChunkBytes)},
         false, 11 * kChunkBytes, kIsDirectory, 1, 1 + ring_of(3), kPosixOnly},
        {"read fails behind a late chunk", {"-j", "3"},
         {"QUARNEL_SLOW_CHUNK=5", "QUARNEL_FAIL_READ_AFTER=" + std::to_string(9 * kChunkBytes + 3)}, false,
         9 * kChunkBytes, kIsDirectory, 1, 1 + ring_of(3), kPosixOnly},
        // The reader stops too, though its input never ends: the run ends
        // (a run that hangs is killed by run_tool, and fails).
        {"write fails while the reader reads an endless input", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=9"}, false,
         8 * kChunkBytes, kNoSpace, 1, 1 + ring_of(3), kAnywhere, QUARNEL_ENDLESS_INPUT},
        // The first write of the workers fails while the ring fills: the
        // threads queue for the lock behind each other's slowed waits and take
        // it between the writer's unlock and the stop, and each then waits.
        // A stop or its wake-up given without the lock misses one of them, in
        // about 3 runs of 4, and the run hangs.
        {"the stop reaches a worker about to wait", {"-j", "3"},
         {"QUARNEL_SLOW_WAITS=20", "QUARNEL_FAIL_WRITE_AT=5"}, false, 4 * kChunkBytes, kNoSpace, 1, 1 + ring_of(3),
         kAnywhere, nullptr, 5, 20},
    };
    for (const WorkerFault &c : cases)
        for (int round = 1; round <= c.runs && !HasFailure(); ++round) {
            SCOPED_TRACE(std::string(c.name) + (c.runs > 1 ? ", run " + std::to_string(round) : ""));
#if defined(_WIN32)
            if (c.only == kPosixOnly)
                continue;  // no read fault in the Windows seam build
#endif
            const std::string dir = "tool_cases/WorkerFaults";
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
            const std::string log = std::filesystem::absolute(dir + "/wipes.txt").string();
            write_file(dir + "/in.bin", c.decipher ? cipher : plain);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-p", kPassword, "-f", c.endless ? c.endless : dir + "/in.bin", "-o",
                                     dir + "/out.bin"});
            set_environment("QUARNEL_WIPE_LOG=" + log);
            for (const std::string &f : c.faults)
                set_environment(f);
#if defined(QUARNEL_ALLOC_SEAM)
            const int watch = kNoFailure;
#else
            const int watch = 0;
#endif
            Streams streams;
            streams.time_out = c.time_out;
            const ToolRun run = run_tool(program_path("quarnel_seam"), args, "", dir, watch, streams);
            for (const std::string &f : c.faults)
                unset_environment(f);
            unset_environment("QUARNEL_WIPE_LOG");

            const std::string full = c.endless    ? enc(kPassword, zeros(c.written))
                                     : c.decipher ? plain + zeros(cipher.size() - plain.size())
                                     : c.args.size() && c.args[0] == "-d" ? dec(kPassword, plain.substr(0, plain.size() / 8 * 8))
                                                                          : cipher;
            const std::string out = read_file(dir + "/out.bin");
            EXPECT_EQ(run.status, c.status);
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(out.size(), c.written);
            EXPECT_TRUE(out == full.substr(0, c.written)) << "the output is not the prefix written before the failure";

            WipeLog logged = read_wipe_log(log);
            EXPECT_GE(logged.buffers[kChunkBytes].size(), c.ring) << "chunk buffers wiped";
            EXPECT_EQ(logged.wipes[sizeof(BlowfishContext)], 1) << "context wipes";
        }
}
#endif

// A run with workers whose standard input is a pipe (a socket, a terminal in
// raw mode) that the test feeds and then leaves open and quiet, as a producer
// that pauses: a failure (a write error; the output's pipe closed by its
// reader) ends the run at once, with no wait for the read in progress on the
// reader thread. The test waits for the end up to a generous bound with the
// input still open, and only then closes it: a run that waits for its reader
// would be still running.
enum Feed { kPipe, kSocket, kTerminal };

struct QuietCase {
    const char *name;
    std::vector<std::string> args;   // before -p
    std::vector<std::string> faults; // for the seam build
    bool output_pipe;                // standard output a pipe the test reads `read_back` bytes of, then closes
    std::size_t read_back;
    std::size_t written;             // bytes of output expected in the file, when it is one
    std::string err;                 // what standard error says
    std::size_t chunk_wipes = 0;     // chunk buffers wiped at least (the wipe log), when not 0
    std::size_t chunks = 8;          // whole chunks fed, and 100 bytes, before the input goes quiet
    bool decipher = false;           // the data's cipher text is fed and deciphered
    Feed feed = kPipe;
    Only only = kAnywhere;
};

// How the run started by start_fed went: whether it ended while its input was
// still open, its exit status (-1 for a signal), what it wrote.
struct FedRun {
    bool ended_while_quiet;
    int status;
    std::string out;
    std::string err;
};

FedRun run_fed(const std::vector<std::string> &args, const std::string &fed, const QuietCase &c,
               const std::string &dir)
{
    const std::string program = program_path("quarnel_seam");
    const std::string out = dir + "/stdout.bin", err = dir + "/stderr.txt";
    FedRun run = {false, -1, "", ""};
    const double kBound = 30;  // seconds: a hang, not a speed
#if defined(_WIN32)
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in_read, in_write, out_read = nullptr, out_write;
    CreatePipe(&in_read, &in_write, &inherit, 0);
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    if (c.output_pipe) {
        CreatePipe(&out_read, &out_write, &inherit, 0);
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    } else {
        out_write = CreateFileW(std::filesystem::u8path(out).wstring().c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
    }
    HANDLE err_write = CreateFileW(std::filesystem::u8path(err).wstring().c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    std::string command = "\"" + program + "\"";
    for (const std::string &a : args)
        command += " \"" + a + "\"";
    std::wstring line = wide_text(command);
    PROCESS_INFORMATION process = {};
    const bool started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(in_read);
    CloseHandle(out_write);
    CloseHandle(err_write);
    EXPECT_TRUE(started);
    if (!started)
        return run;
    // The output's reader on a thread of its own, as the run writes while
    // the test feeds it.
    std::thread reader;
    if (c.output_pipe)
        reader = std::thread([&] {
            char buffer[4096];
            for (DWORD n = 0; run.out.size() < c.read_back && ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) &&
                              n > 0;)
                run.out.append(buffer, n);
            CloseHandle(out_read);
        });
    DWORD done = 0;
    for (std::size_t at = 0; at < fed.size(); at += done)
        if (!WriteFile(in_write, fed.data() + at, DWORD(std::min<std::size_t>(fed.size() - at, 65536)), &done, nullptr))
            break;
    if (reader.joinable())
        reader.join();
    run.ended_while_quiet = WaitForSingleObject(process.hProcess, DWORD(kBound * 1000)) == WAIT_OBJECT_0;
    CloseHandle(in_write);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    run.status = int(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
#else
    signal(SIGPIPE, SIG_IGN);  // a run that ends early closes the pipe the test writes
    int in[2], back[2] = {-1, -1};  // in[0] the run's standard input, in[1] the test's end
    if (c.feed == kSocket) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
    } else if (c.feed == kTerminal) {
        in[1] = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_TRUE(in[1] >= 0 && grantpt(in[1]) == 0 && unlockpt(in[1]) == 0);
        in[0] = open(ptsname(in[1]), O_RDWR | O_NOCTTY);
        termios raw;
        EXPECT_EQ(tcgetattr(in[0], &raw), 0);
        cfmakeraw(&raw);
        EXPECT_EQ(tcsetattr(in[0], TCSANOW, &raw), 0);
    } else {
        EXPECT_EQ(pipe(in), 0);
    }
    if (c.output_pipe) {
        EXPECT_EQ(pipe(back), 0);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(c.output_pipe ? back[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        for (int fd : {in[0], in[1], back[0], back[1]})
            if (fd > 2)
                close(fd);
        exec_tool(program, args);
    }
    close(in[0]);
    if (c.output_pipe)
        close(back[1]);
    std::thread reader;
    if (c.output_pipe)
        reader = std::thread([&] {
            char buffer[4096];
            for (ssize_t n; run.out.size() < c.read_back && (n = read(back[0], buffer, sizeof buffer)) > 0;)
                run.out.append(buffer, std::size_t(n));
            close(back[0]);
        });
    // A terminal's master end takes writes though nothing reads the other,
    // and waits once its buffer is full: the feed stops when the run ends.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    for (std::size_t at = 0; at < fed.size();) {
        const ssize_t n = write(in[1], fed.data() + at, std::min<std::size_t>(fed.size() - at, 65536));
        if (n < 0 && errno == EAGAIN) {
            siginfo_t ended = {};
            if (waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
                break;
            pollfd room = {in[1], POLLOUT, 0};
            poll(&room, 1, 100);
            continue;
        }
        if (n <= 0)
            break;
        at += std::size_t(n);
    }
    if (reader.joinable())
        reader.join();
    int status = 0;
    for (int i = 0; i < int(kBound * 10) && !run.ended_while_quiet; ++i) {
        run.ended_while_quiet = waitpid(pid, &status, WNOHANG) == pid;
        if (!run.ended_while_quiet)
            usleep(100000);
    }
    close(in[1]);
    if (!run.ended_while_quiet)
        waitpid(pid, &status, 0);
    signal(SIGPIPE, SIG_DFL);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    if (!c.output_pipe)
        run.out = read_file(out);
    run.err = read_file(err);
#if defined(_WIN32)
    // Standard error stays a text stream there, which ends lines with CR LF.
    run.err.erase(std::remove(run.err.begin(), run.err.end(), '\r'), run.err.end());
#endif
    return run;
}

TEST(Workers, FailureEndsTheRunWithoutWaitingForTheInput)
{
    // By default 4 chunks before the workers, 4 through them, and a few bytes
    // of the next, so that the reader waits in a read when the input goes
    // quiet; with -j 3 the ring (8 chunks) never fills.
    const char kNoSpace[] = "quarnel: write error: No space left on device\n";
    // Natively the allocator seam says so when a block released holds data,
    // or a block left live at the exit (the reader's, with the pool) holds the
    // plain text.
    const std::vector<std::string> kScan = {"QUARNEL_REPORT_DIRTY", "QUARNEL_SCAN_AT_EXIT=" + kPhrase};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const QuietCase cases[] = {
        // The reader is left in its read, and every chunk but the one it reads
        // into is wiped, the run's first chunk too.
        {"a write fails", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=6"}, false, 0, 5 * kChunkBytes, kNoSpace, ring_of(3)},
        {"a write fails by default", {}, {"QUARNEL_FAIL_WRITE_AT=6"}, false, 0, 5 * kChunkBytes, kNoSpace},
        // Natively SIGPIPE ends the run; under Wine the write fails.
        {"the output's reader goes", {"-j", "3"}, {}, true, 5 * kChunkBytes, 0, ""},
        // Once the ring has wrapped, the slot the reader is left reading into
        // held a chunk written a ring before: plain text, when deciphering.
        // It holds nothing of it at the exit, and every other slot is wiped.
        {"a write fails deciphering after the ring has wrapped", {"-d", "-j", "3"},
         with({"QUARNEL_FAIL_WRITE_AT=16"}, kScan), false, 0, 15 * kChunkBytes, kNoSpace, ring_of(3), 16, true},
        // A full ring, the reader waiting for room behind a late chunk: it is
        // no read to leave, and the reader ends with the run.
        {"a write fails at a late chunk with the ring full", {"-d", "-j", "3"},
         with({"QUARNEL_SLOW_CHUNK=5", "QUARNEL_FAIL_WRITE_AT=5"}, kScan), false, 0, 4 * kChunkBytes, kNoSpace,
         1 + ring_of(3), 16, true},
        // A worker still transforming a late chunk when the write fails: the
        // workers are joined before the ring is wiped, so the late chunk's
        // plain text is not written into a wiped slot (and under the
        // sanitizers no wipe races with its transform).
        {"a write fails while a worker transforms a late chunk", {"-d", "-j", "3"},
         with({"QUARNEL_SLOW_CHUNK=7", "QUARNEL_FAIL_WRITE_AT=6"}, kScan), false, 0, 5 * kChunkBytes, kNoSpace,
         ring_of(3), 8, true},
        // A socket or a terminal may wait for ever, as a pipe may. Their
        // buffers are small, so the write fails at the last whole chunk: only
        // then is the whole input surely fed, and the reader in its last read.
        {"a write fails reading a socket", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=8"}, false, 0, 7 * kChunkBytes,
         kNoSpace, ring_of(3), 8, false, kSocket, kPosixOnly},
        {"a write fails reading a terminal", {"-j", "3"}, {"QUARNEL_FAIL_WRITE_AT=8"}, false, 0, 7 * kChunkBytes,
         kNoSpace, ring_of(3), 8, false, kTerminal, kPosixOnly},
    };
    for (const QuietCase &c : cases) {
        SCOPED_TRACE(c.name);
#if defined(_WIN32)
        if (c.only == kPosixOnly)
            continue;
#endif
        std::string data;
        while (data.size() < c.chunks * kChunkBytes + 100)
            data += kPhrase;
        data.resize(c.chunks * kChunkBytes + 100);
        const std::string cipher = enc(kPassword, data);
        const std::string dir = "tool_cases/WorkersQuietInput";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-p", kPassword});
        for (const std::string &f : c.faults)
            set_environment(f);
        const std::string log = std::filesystem::absolute(dir + "/wipes.txt").string();
        set_environment("QUARNEL_WIPE_LOG=" + log);
        const FedRun run = run_fed(args, c.decipher ? cipher.substr(0, data.size() / 8 * 8) : data, c, dir);
        unset_environment("QUARNEL_WIPE_LOG");
        for (const std::string &f : c.faults)
            unset_environment(f.substr(0, f.find('=')));
        if (c.chunk_wipes != 0) {
            EXPECT_GE(read_wipe_log(log).buffers[kChunkBytes].size(), c.chunk_wipes) << "chunk buffers wiped";
        }
        EXPECT_TRUE(run.ended_while_quiet) << "the run waited for its input after the failure";
        EXPECT_NE(run.status, 0);
        if (!c.output_pipe) {
            const std::string &full = c.decipher ? data : cipher;
            EXPECT_EQ(run.out.size(), c.written);
            EXPECT_TRUE(run.out == full.substr(0, c.written)) << "the output is not the prefix written";
            EXPECT_EQ(run.err, c.err);
        }
    }
}

// The same through a Unix shell's pipe from a producer that then sleeps, as
// "(cat data; sleep 30) | quarnel -j 4": under Wine no read of a Unix pipe
// can be cancelled, and the run must still end as soon as it fails, not when
// the producer wakes. The shell notes the tool's end in a file; the bound is
// a hang's, well under the producer's sleep, and no speed.
TEST(Workers, FailureEndsTheRunWhileAShellPipeSleeps)
{
    if (const char *why = unix_shell_here())
        GTEST_SKIP() << why;
    const std::string data = string_of(pseudo_random(8 * kChunkBytes + 100, 52));
    const std::string cipher = enc(kPassword, data);
    struct Case {
        const char *name;
        std::string fault;  // the tool's environment in the shell's words
        std::string after;  // what the tool's standard output goes to
        bool fails_writing;
    };
    const Case cases[] = {
        {"a write fails", "QUARNEL_FAIL_WRITE_AT=6", "> out.bin", true},
        {"the output's reader goes", "", "| head -c 300000 > out.bin", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "tool_cases/WorkersSleepingProducer";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        write_file(dir + "/data.bin", data);
        const std::string tool = unix_shell_words(program_path("quarnel_seam"));
        const std::string script = "cd '" + dir + "' || exit 1\n{ (cat data.bin; sleep 30) | { " + c.fault + " " + tool +
                                   " -j 4 -p '" + kPassword + "' 2> err.txt; echo $? > status.part; " +
                                   "mv status.part status.txt; } " + c.after + "; } < /dev/null > /dev/null 2>&1 &";
        ASSERT_EQ(run_unix_script(script, dir), 0);
        bool ended = false;
        for (int i = 0; i < 150 && !(ended = std::filesystem::exists(dir + "/status.txt")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(ended) << "the run waited for the sleeping producer after the failure";
        if (!ended)
            continue;
        EXPECT_NE(std::atoi(read_file(dir + "/status.txt").c_str()), 0);
        if (c.fails_writing) {
            std::string err = read_file(dir + "/err.txt");
            err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
            EXPECT_EQ(err, "quarnel: write error: No space left on device\n");
            const std::string out = read_file(dir + "/out.bin");
            EXPECT_EQ(out.size(), 5 * kChunkBytes);
            EXPECT_TRUE(out == cipher.substr(0, 5 * kChunkBytes)) << "the output is not the prefix written";
        }
    }
}

// Twelve chunks and 5 bytes, well past the 4 chunks before the workers.
const std::string kMany = string_of(pseudo_random(12 * kChunkBytes + 5, 41));

const ToolCase kWorkerCases[] = {
    // With -j 2 the allocations are: the context (1), the first chunk (2),
    // the ring (3), its six chunks (4-9), the lock and three conditions
    // (10-13), the two workers (14, 15) and the reader (16). Short of any,
    // the run goes on with what it has, alone or with one worker, and
    // releases nothing readable.
    {"NoMemoryForTheRingGoesOnAlone", {"-j", "2", "-p", kPassword}, kMany, enc(kPassword, kMany), "", 0, "", 3},
    {"NoMemoryForAChunkOfTheRingGoesOnAlone", {"-j", "2", "-p", kPassword}, kMany, enc(kPassword, kMany), "", 0,
     "", 9},
    {"NoMemoryForTheLockGoesOnAlone", {"-j", "2", "-p", kPassword}, kMany, enc(kPassword, kMany), "", 0, "", 10},
    {"NoConditionGoesOnAlone", {"-j", "2", "-p", kPassword}, kMany, enc(kPassword, kMany), "", 0, "", 13},
    {"NoThreadGoesOnAlone", {"-j", "2", "-d", "-p", kPassword}, enc(kPassword, kMany),
     kMany + zeros(3), "", 0, "", 14},
    {"OneWorkerOfTwoGoesOn", {"-j", "2", "-p", kPassword}, kMany, enc(kPassword, kMany), "", 0, "", 15},
    {"NoReaderGoesOnAlone", {"-j", "2", "-d", "-p", kPassword}, enc(kPassword, kMany),
     kMany + zeros(3), "", 0, "", 16},
    // An input that cannot be read from its first byte leaves an existing
    // output as it was, with workers as without.
    {"FirstReadFailsWithWorkers", {"-j", "4", "-p", kPassword, "-f", "{in}", "-o", "{old}"}, kLarge, kOldContent,
     kFaultedRead, 1, "", kNoFailure, kAnywhere, "QUARNEL_FAIL_READ_AFTER=0"},
    {"FirstReadFailsByDefault", {"-p", kPassword, "-f", "{in}", "-o", "{old}"}, kLarge, kOldContent,
     kFaultedRead, 1, "", kNoFailure, kAnywhere, "QUARNEL_FAIL_READ_AFTER=0"},
};

INSTANTIATE_TEST_SUITE_P(Workers, Tool, ::testing::ValuesIn(kWorkerCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
