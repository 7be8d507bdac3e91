// quarnel as a process: one table of command lines with the bytes expected on
// standard output (or in the -o file), the text on standard error and the
// exit status.
#include "support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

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

struct ToolCase {
    const char *name;
    std::vector<std::string> args;  // {in} {out} {key} {missing} {dir} name files of the case
    std::string input;              // standard input, and the contents of {in}
    std::string output;             // expected in {out} if named, else on standard output
    std::string err;                // a text standard error must contain; "" for silence
    int status;
    std::string key_file = "";      // the contents of {key}
    int fail_alloc = 0;             // run the seam build, failing this allocation
    bool posix_only = false;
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
    {"DirectoryAsKeyFile", {"-k", "{dir}"}, kText16, "", "quarnel: read error", 1, "", 0, true},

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
    {"DirectoryAsInput", {"-p", kPassword, "-f", "{dir}"}, "", "", "quarnel: read error", 1, "", 0, true},
    {"FullDevice", {"-p", kPassword, "-o", "/dev/full"}, kText16, "", "quarnel: write error", 1, "", 0, true},

    // Allocation failure, each allocation in turn: keying, the tool's buffer,
    // the work buffer of the first and of a later chunk. No block is written
    // that the cipher did not fill.
    {"NoMemoryForContext", {"-p", kPassword}, kLarge, "", "quarnel: out of memory\n", 1, "", 1},
    {"NoMemoryForBuffer", {"-p", kPassword}, kLarge, "", "quarnel: out of memory\n", 1, "", 2},
    {"NoAllocationPerChunk", {"-p", kPassword}, kLarge, enc(kPassword, kLarge), "", 0, "", 3},
};

std::string expand(std::string s, const std::string &dir)
{
    const std::pair<const char *, std::string> names[] = {
        {"{in}", dir + "/in.bin"}, {"{out}", dir + "/out.bin"}, {"{key}", dir + "/key.txt"},
        {"{missing}", dir + "/missing.bin"}, {"{dir}", dir}};
    for (const auto &[name, value] : names)
        for (std::size_t at; (at = s.find(name)) != std::string::npos;)
            s.replace(at, std::string(name).size(), value);
    return s;
}

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

class Tool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(Tool, Run)
{
    const ToolCase &t = GetParam();
#if defined(_WIN32)
    if (t.posix_only)
        GTEST_SKIP() << "no such device or behaviour on this platform";
#endif
#if !defined(QUARNEL_ALLOC_SEAM)
    if (t.fail_alloc)
        GTEST_SKIP() << "no allocator seam in this build";
#endif
    const std::string dir = std::string("tool_cases/") + t.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write_file(dir + "/in.bin", t.input);
    write_file(dir + "/key.txt", t.key_file);

    std::vector<std::string> args;
    bool to_file = false;
    for (const std::string &a : t.args) {
        args.push_back(expand(a, dir));
        to_file = to_file || a == "{out}";
    }
    const ToolRun run = run_tool(program_path(t.fail_alloc ? "quarnel_seam" : "quarnel"), args,
                                 t.input, dir, t.fail_alloc);

    EXPECT_EQ(run.status, t.status);
    const std::string output = to_file ? read_file(dir + "/out.bin") : run.out;
    EXPECT_EQ(output.size(), t.output.size());
    EXPECT_TRUE(output == t.output) << "output differs";
    if (to_file) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/out.bin")) << "no output file";
        EXPECT_EQ(run.out, "");
    }
    if (t.err == kAnyText)
        EXPECT_NE(run.err, "");
    else if (t.err.empty())
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(expand(t.err, dir)), std::string::npos) << "stderr: " << run.err;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Tool, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
