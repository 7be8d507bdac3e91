// quarnel at a terminal, through a pseudo-terminal: the password asked for
// when neither -p nor -k gives it, and the progress line of a long run. The
// terminal is the program's controlling terminal and nothing else; the data
// goes through files and pipes, as from a user's shell.
#include "pty_runner.h"
#include "support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

namespace {

// How long a test waits for what the tool shows, however busy the machine:
// only a tool that never shows it takes this long.
const double kWait = 60;

const std::string kPassword = "pass word";
const std::string kText = "twenty bytes of text";
const std::string k500 = std::string(250, 'a') + std::string(250, 'b');

// Wait statuses as pty_finish returns them.
const int kExit0 = 0;
const int kExit1 = 1 << 8;
const int kInterrupted = SIGINT;

std::string enc(const std::string &pw, const std::string &data) { return string_of(encipher(pw, bytes_of(data))); }
std::string dec(const std::string &pw, const std::string &data) { return string_of(decipher(pw, bytes_of(data))); }

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Wait for `prompt` on the screen, then type `keys`.
struct Step {
    std::string prompt;
    std::string keys;
};

const std::string kAsk = "Password: ";
const std::string kAskAgain = "Verify password: ";
// The terminal turns each LF written into CR LF.
const std::string kAskedOnce = kAsk + "\r\n";
const std::string kAskedTwice = kAsk + "\r\n" + kAskAgain + "\r\n";

struct PromptCase {
    const char *name;
    std::vector<std::string> args;  // {in}, {out} and {key} name files of the case
    std::string input;              // on standard input, and in {in}
    std::vector<Step> steps;
    std::string screen;             // everything the terminal shows
    std::string output;             // in {out} when named, else on standard output
    std::string err;                // standard error, exactly
    int status;
    std::string key_file = "";
    std::string typed_ahead = "";   // typed at the terminal before the program starts
};

// Every row: the -o file held "old" before the run; the terminal's settings
// are the same after the run as before, however it ended.
const PromptCase kPromptCases[] = {
    // The password asked, the data on standard input and output untouched by it.
    {"EncipherAsksTwice", {}, kText, {{kAsk, kPassword + "\n"}, {kAskAgain, kPassword + "\n"}},
     kAskedTwice, enc(kPassword, kText), "", kExit0},
    {"DecipherAsksOnce", {"-d", "-f", "{in}", "-o", "{out}"}, enc(kPassword, kText),
     {{kAsk, kPassword + "\n"}}, kAskedOnce, kText + std::string(4, '\0'), "", kExit0},
    // The line as a -k line: one CR before the LF dropped (typed with ^V), a
    // line longer than the buffer cut and the rest of it not left for the
    // next question.
    {"CarriageReturnDropped", {"-o", "{out}"}, kText,
     {{kAsk, kPassword + "\x16\r\n"}, {kAskAgain, kPassword + "\n"}}, kAskedTwice,
     enc(kPassword, kText), "", kExit0},
    {"LongAnswerCut", {"-o", "{out}"}, kText, {{kAsk, k500 + "\n"}, {kAskAgain, k500 + "\n"}},
     kAskedTwice, enc(k500.substr(0, 56), kText), "", kExit0},
    // A line typed before the prompt showed (and echoed, as the echo was
    // still on) is no answer: it is discarded, and the one typed at the
    // prompt is the password.
    {"TypedAheadIsNoAnswer", {"-d", "-f", "{in}", "-o", "{out}"}, enc(kPassword, kText),
     {{kAsk, kPassword + "\n"}}, "typed ahead\r\n" + kAskedOnce, kText + std::string(4, '\0'), "", kExit0, "",
     "typed ahead\n"},

    // Refused answers: the output as it was before the run.
    {"PasswordsDiffer", {"-o", "{out}"}, kText, {{kAsk, kPassword + "\n"}, {kAskAgain, "pass Word\n"}},
     kAskedTwice, "old", "quarnel: the passwords differ\n", kExit1},
    {"EmptyAnswer", {"-o", "{out}"}, kText, {{kAsk, "\n"}}, kAskedOnce, "old", "quarnel: empty password\n",
     kExit1},
    {"EndOfInput", {"-o", "{out}"}, kText, {{kAsk, "\x04"}}, kAskedOnce, "old", "quarnel: no password read\n",
     kExit1},
    {"EndOfInputWhenAskedAgain", {"-o", "{out}"}, kText, {{kAsk, kPassword + "\n"}, {kAskAgain, "\x04"}},
     kAskedTwice, "old", "quarnel: no password read\n", kExit1},
    // The answers compare whole: a difference at the end, in length, or past
    // the first eight bytes refuses them.
    {"AnswersDifferInTheLastByte", {"-o", "{out}"}, kText, {{kAsk, kPassword + "\n"}, {kAskAgain, "pass wore\n"}},
     kAskedTwice, "old", "quarnel: the passwords differ\n", kExit1},
    {"SecondAnswerAPrefixOfTheFirst", {"-o", "{out}"}, kText,
     {{kAsk, kPassword + "\n"}, {kAskAgain, "pass wor\n"}}, kAskedTwice, "old", "quarnel: the passwords differ\n",
     kExit1},
    {"FirstAnswerAPrefixOfTheSecond", {"-o", "{out}"}, kText,
     {{kAsk, kPassword + "\n"}, {kAskAgain, kPassword + "!\n"}}, kAskedTwice, "old",
     "quarnel: the passwords differ\n", kExit1},
    {"AnswersDifferPastTheEighthByte", {"-o", "{out}"}, kText,
     {{kAsk, "abcdefgh-one-more\n"}, {kAskAgain, "abcdefgh-two-more\n"}}, kAskedTwice, "old",
     "quarnel: the passwords differ\n", kExit1},
    {"InterruptedAtThePrompt", {"-o", "{out}"}, kText, {{kAsk, "pass\x03"}}, kAsk, "old", "", kInterrupted},
    {"InterruptedWhenAskedAgain", {"-o", "{out}"}, kText, {{kAsk, kPassword + "\n"}, {kAskAgain, "\x03"}},
     kAsk + "\r\n" + kAskAgain, "old", "", kInterrupted},

    // A password given never asks, terminal or not.
    {"PasswordArgumentAsksNothing", {"-p", kPassword, "-o", "{out}"}, kText, {}, "", enc(kPassword, kText),
     "", kExit0},
    {"KeyFileAsksNothing", {"-k", "{key}"}, kText, {}, "", enc(kPassword, kText), "", kExit0,
     kPassword + "\n"},
    // Nor does asking for the version, which does nothing else.
    {"VersionAsksNothing", {"-d", "-V"}, kText, {}, "",
     std::string("quarnel ") + QUARNEL_VERSION + "\n" + QUARNEL_COPYRIGHT + "; MIT License, with no warranty\n", "",
     kExit0},
};

std::string expand(std::string s, const std::string &dir)
{
    for (const char *name : {"{in}", "{out}", "{key}"})
        for (std::size_t at; (at = s.find(name)) != std::string::npos;)
            s.replace(at, strlen(name), dir + "/" + std::string(name).substr(1, strlen(name) - 2) + ".bin");
    return s;
}

std::string case_dir(const char *group, const char *name)
{
    const std::string dir = std::string(group) + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return std::filesystem::absolute(dir).string();
}

void PrintTo(const PromptCase &c, std::ostream *os) { *os << c.name; }

class Prompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(Prompt, AtTheTerminal)
{
    const PromptCase &t = GetParam();
    const std::string dir = case_dir("prompt_cases", t.name);
    write_file(dir + "/in.bin", t.input);
    write_file(dir + "/out.bin", "old");
    write_file(dir + "/key.bin", t.key_file);
    std::vector<std::string> args;
    bool out_named = false;
    for (const std::string &a : t.args) {
        args.push_back(expand(a, dir));
        out_named = out_named || a == "{out}";
    }

    PtySession s;
    ASSERT_TRUE(pty_start(s, program_path("quarnel"), args,
                          {dir + "/in.bin", dir + "/stdout.bin", dir + "/stderr.txt"}, t.typed_ahead));
    for (const Step &step : t.steps) {
        // Each question once its prompt shows: typed ahead, it would be flushed.
        ASSERT_TRUE(pty_pump(s, kWait, step.prompt)) << "no prompt; screen: " << s.screen;
        pty_type(s, step.keys);
    }
    const int status = pty_finish(s);

    EXPECT_EQ(status_text(status), status_text(t.status));
    EXPECT_EQ(s.screen, t.screen) << "the terminal shows only the prompts";
    const std::string output = read_file(dir + (out_named ? "/out.bin" : "/stdout.bin"));
    EXPECT_EQ(output.size(), t.output.size());
    EXPECT_TRUE(output == t.output) << "output differs";
    if (out_named) {
        EXPECT_EQ(read_file(dir + "/stdout.bin"), "");
    }
    EXPECT_EQ(read_file(dir + "/stderr.txt"), t.err);
    EXPECT_TRUE(same_settings(pty_settings(s), s.before)) << "the terminal's settings changed";
}

INSTANTIATE_TEST_SUITE_P(Terminal, Prompt, ::testing::ValuesIn(kPromptCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Every signal whose default ends the process: those a user, a shell or a
// limit sends, those of a fault (which would dump core), and the real-time
// ones, the first, the second and the last.
std::vector<int> ending_signals()
{
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                SIGPROF, SIGXCPU, SIGXFSZ, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,
                                SIGILL,  SIGTRAP, SIGSYS,  SIGIO};
#if defined(SIGPWR)
    signals.push_back(SIGPWR);
#endif
#if defined(SIGSTKFLT)
    signals.push_back(SIGSTKFLT);
#endif
    for (const int sig : {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX})
        signals.push_back(sig);
    return signals;
}

// Under an emulator (qemu-user) the emulator's own process takes a fault
// signal sent to it for its own, and keeps the last real-time signals for
// itself: those never reach the tool.
bool emulator_keeps(int sig)
{
    return tool_emulator() != nullptr && (sig == SIGSEGV || sig == SIGBUS || sig == SIGRTMAX);
}

// Every signal whose default ends the process, sent at the prompt: the
// terminal's settings come back as they were, the process ends by that very
// signal, and the output is as it was. One the caller ignored (nohup's
// SIGHUP) stays ignored, and the run goes on.
TEST(PromptSignals, EveryEndingSignalRestoresTheTerminal)
{
    for (const bool second : {false, true})
    for (const int sig : ending_signals()) {
        if (emulator_keeps(sig))
            continue;
        SCOPED_TRACE(std::string(strsignal(sig)) + (second ? " at the second prompt" : " at the first"));
        const std::string dir = case_dir("signal_cases", (std::to_string(sig) + (second ? "b" : "a")).c_str());
        write_file(dir + "/in.bin", kText);
        write_file(dir + "/out.bin", "old");
        PtySession s;
        ASSERT_TRUE(pty_start(s, program_path("quarnel"), {"-o", dir + "/out.bin"},
                              {dir + "/in.bin", dir + "/stdout.bin", dir + "/stderr.txt"}));
        ASSERT_TRUE(pty_pump(s, kWait, kAsk)) << "screen: " << s.screen;
        if (second) {
            pty_type(s, kPassword + "\n");
            ASSERT_TRUE(pty_pump(s, kWait, kAskAgain)) << "screen: " << s.screen;
        }
        // The prompt shows once the handlers are in place and the echo is off.
        kill(s.pid, sig);
        const int status = pty_finish(s);
        EXPECT_EQ(status_text(status), status_text(sig));
        EXPECT_TRUE(same_settings(pty_settings(s), s.before)) << "the terminal's settings changed";
        EXPECT_EQ(read_file(dir + "/out.bin"), "old");
    }

    SCOPED_TRACE("SIGHUP ignored by the caller");
    const std::string dir = case_dir("signal_cases", "ignored");
    write_file(dir + "/in.bin", enc(kPassword, kText));
    signal(SIGHUP, SIG_IGN);
    PtySession s;
    const bool started = pty_start(s, program_path("quarnel"), {"-d", "-o", dir + "/out.bin"},
                                   {dir + "/in.bin", dir + "/stdout.bin", dir + "/stderr.txt"});
    signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(started);
    ASSERT_TRUE(pty_pump(s, kWait, kAsk));
    // The signal is pending from here on: the tool meets it before it can
    // read the answer.
    kill(s.pid, SIGHUP);
    pty_type(s, kPassword + "\n");
    EXPECT_EQ(status_text(pty_finish(s)), status_text(kExit0));
    EXPECT_TRUE(read_file(dir + "/out.bin") == kText + std::string(4, '\0'));
}

// The terminal gone at the second prompt (its other end closed, SIGHUP
// ignored as under nohup): the read fails, and the message gives that read's
// own reason, not the first answer's.
TEST(PromptReadError, AtTheSecondPromptGivesItsReason)
{
    const std::string dir = case_dir("prompt_cases", "ReadErrorAgain");
    write_file(dir + "/in.bin", kText);
    write_file(dir + "/out.bin", "old");
    signal(SIGHUP, SIG_IGN);
    PtySession s;
    const bool started = pty_start(s, program_path("quarnel"), {"-o", dir + "/out.bin"},
                                   {dir + "/in.bin", dir + "/stdout.bin", dir + "/stderr.txt"});
    signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(started);
    ASSERT_TRUE(pty_pump(s, kWait, kAsk)) << "screen: " << s.screen;
    pty_type(s, kPassword + "\n");
    ASSERT_TRUE(pty_pump(s, kWait, kAskAgain)) << "screen: " << s.screen;
    close(s.master);
    s.master = -1;
    int status = 0;
    ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
    s.pid = -1;
    EXPECT_EQ(status_text(status), status_text(kExit1));
    EXPECT_EQ(read_file(dir + "/stderr.txt"), "quarnel: read error: Input/output error\n");
    EXPECT_EQ(read_file(dir + "/out.bin"), "old");
}

// nohup's SIGHUP sent during the run, once the password is taken and the
// data flows: still ignored, and the run finishes with the whole output. With
// standard error a file, as nohup leaves it, and on the terminal, where the
// progress line arms its own handlers.
TEST(PromptSignals, IgnoredHangUpStaysIgnoredAfterThePrompt)
{
    const std::size_t chunk = 65536;
    const std::string data = string_of(pseudo_random(8 * chunk, 12));
    const std::string cipher = enc(kPassword, data);
    for (const bool err_on_terminal : {false, true}) {
        SCOPED_TRACE(err_on_terminal ? "standard error on the terminal" : "standard error a file");
        const std::string dir = case_dir("signal_cases", err_on_terminal ? "ignored-mid-run-tty" : "ignored-mid-run");
        signal(SIGHUP, SIG_IGN);
        PtySession s;
        const std::string out = dir + "/out.bin";
        const bool started =
            pty_start(s, program_path("quarnel"), {"-d"}, {"", out, err_on_terminal ? "" : dir + "/stderr.txt"});
        signal(SIGHUP, SIG_DFL);
        ASSERT_TRUE(started);
        ASSERT_TRUE(pty_pump(s, kWait, kAsk)) << "screen: " << s.screen;
        pty_type(s, kPassword + "\n");
        // Once a chunk has come through, the prompt is over and the stream
        // loop runs.
        pty_feed(s, cipher.substr(0, chunk));
        for (int i = 0; i < int(kWait / 0.05) && read_file(out).empty(); ++i)
            pty_pump(s, 0.05);
        ASSERT_FALSE(read_file(out).empty()) << "nothing came through; screen: " << s.screen;
        // Pending from here on: the tool meets it before it can read more.
        kill(s.pid, SIGHUP);
        pty_feed(s, cipher.substr(chunk));
        EXPECT_EQ(status_text(pty_finish(s)), status_text(kExit0));
        const std::string output = read_file(out);
        EXPECT_EQ(output.size(), data.size());
        EXPECT_TRUE(output == data) << "output differs";
    }
}

// Ctrl-\ at the second prompt, with core dumps allowed as many systems allow
// them: the process ends by SIGQUIT, and no core file holds the first answer.
TEST(PromptSignals, NoCoreDumpHoldsTheAnswer)
{
    if (tool_emulator() != nullptr)
        GTEST_SKIP() << "the emulator writes its own core files, of its own process";
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    struct rlimit allowed = {saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &allowed), 0);
    const std::string dir = case_dir("signal_cases", "core");
    write_file(dir + "/in.bin", kText);
    PtySession s;
    const bool started = pty_start(s, program_path("quarnel"), {"-o", dir + "/out.bin"},
                                   {dir + "/in.bin", dir + "/stdout.bin", dir + "/stderr.txt"});
    setrlimit(RLIMIT_CORE, &saved);
    ASSERT_TRUE(started);
    ASSERT_TRUE(pty_pump(s, kWait, kAsk));
    pty_type(s, kPassword + "\n");
    ASSERT_TRUE(pty_pump(s, kWait, kAskAgain));
    pty_type(s, "\x1c");
    const int status = pty_finish(s);
    ASSERT_TRUE(WIFSIGNALED(status)) << status_text(status);
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
    EXPECT_FALSE(WCOREDUMP(status)) << "a core was dumped";
}

// The answers are secrets as a -k line is: the seam build logs the size and
// the buffer of every wipe (tests/wipe_log.cpp), and both answers, the unused
// key of the last -p, main's key buffer (448 bytes each, four buffers) and the
// last byte read at the terminal must be among them.
TEST(PromptSeam, EveryAnswerIsWipedToItsFullSize)
{
    const std::string dir = case_dir("prompt_cases", "Wipes");
    write_file(dir + "/in.bin", kText);
    const std::string log = dir + "/wipes.txt";
    setenv("QUARNEL_WIPE_LOG", log.c_str(), 1);
    PtySession s;
    const bool started = pty_start(s, program_path("quarnel_seam"), {"-o", dir + "/out.bin"},
                                   {dir + "/in.bin", dir + "/stdout.bin", dir + "/stderr.txt"});
    unsetenv("QUARNEL_WIPE_LOG");
    ASSERT_TRUE(started);
    for (const std::string &prompt : {kAsk, kAskAgain}) {
        ASSERT_TRUE(pty_pump(s, kWait, prompt)) << "no prompt; screen: " << s.screen;
        pty_type(s, kPassword + "\n");
    }
    EXPECT_EQ(status_text(pty_finish(s)), status_text(kExit0));
    EXPECT_TRUE(read_file(dir + "/out.bin") == enc(kPassword, kText));

    WipeLog logged = read_wipe_log(log);
    EXPECT_GE(logged.buffers[448].size(), 4u) << "no wipe of one of the answers or of main's key buffer";
    EXPECT_GE(logged.wipes[1], 1) << "no wipe of the last byte read at the terminal";
}

// ---- Progress ----

// Slow runs: the test hands the tool a chunk at a time, a tenth of a second
// apart, so that the run goes on past the second after which a progress line
// shows. Nothing in the tool waits.
const std::size_t kChunk = 65536;
const int kMaxChunks = 100;
const double kPace = 0.1;

// How the run is paced.
enum Pace {
    kFed,      // standard input a pipe that the test feeds a chunk at a time
    kDrained,  // standard input a file of known size, standard output a pipe the test drains a chunk at a time
};

struct ProgressCase {
    const char *name;
    Pace pace;
    bool decipher;
    bool err_to_file;     // standard error a file: no line, nothing written
    int signal;           // once the line shows: SIGINT typed as Ctrl-C, another sent; 0 for none
    std::size_t stray;    // bytes after the whole chunks
    std::string shown;    // a text the line shows, "" for none
    std::string err;      // last on the screen, or in standard error's file
    int status;
    bool shrinks = false;  // a line is drawn shorter than one before it
};

// SIGRTMIN, known only at run time, as a row's signal and status.
const int kRealTime = -1;
int real(int signal_or_status) { return signal_or_status == kRealTime ? SIGRTMIN : signal_or_status; }

const ProgressCase kProgressCases[] = {
    {"ShownForASlowStream", kFed, false, false, 0, 0, "KiB/s", "", kExit0},
    // From KiB to MiB done: "704.0 KiB of 1.5 MiB" and then "1.0 MiB of 1.5 MiB".
    {"TotalOfAFileOfKnownSize", kDrained, false, false, 0, 0, " of 1.5 MiB (", "", kExit0, true},
    {"NothingWhenStandardErrorIsAFile", kFed, false, true, 0, 0, "", "", kExit0},
    {"ClearedBeforeAMessage", kFed, true, false, 0, 3, "KiB/s",
     "quarnel: input is not a whole number of 8-byte blocks\r\n", kExit1},
    {"ClearedWhenInterrupted", kFed, false, false, SIGINT, 0, "KiB/s", "", kInterrupted},
    // A signal of a fault ends the process too, and a real-time one.
    {"ClearedOnSIGSEGV", kFed, false, false, SIGSEGV, 0, "KiB/s", "", SIGSEGV},
    {"ClearedOnARealTimeSignal", kFed, false, false, kRealTime, 0, "KiB/s", "", kRealTime},
};

// The screen after the last progress text: blanks and carriage returns only,
// then `tail`.
bool cleared_then(const std::string &screen, const std::string &tail)
{
    const std::size_t last = screen.rfind("/s");
    if (last == std::string::npos || screen.size() < tail.size() ||
        screen.compare(screen.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string between = screen.substr(last + 2, screen.size() - tail.size() - last - 2);
    return between.find_first_not_of(" \r") == std::string::npos && !between.empty() &&
           between.back() == '\r';
}

// What a terminal shows on the progress line's row beyond each progress line,
// once it is drawn: "" when every line is all that shows there (a line drawn
// shorter than the one before it blanks what is left of that one), else the
// row as it shows then. `shrank` tells whether any line was shorter than the
// one before it.
std::string left_over(const std::string &screen, bool &shrank)
{
    const auto trimmed = [](std::string t) { return t.erase(t.find_last_not_of(' ') + 1); };
    std::string row, part;
    std::size_t column = 0, last_length = 0;
    shrank = false;
    for (std::size_t i = 0; i <= screen.size(); ++i) {
        const char c = i < screen.size() ? screen[i] : '\r';
        if (c == '\r' || c == '\n') {
            if (part.find("/s") != std::string::npos) {
                const std::string text = trimmed(part);
                if (trimmed(row) != text)
                    return "\"" + row + "\" after \"" + text + "\"";
                shrank = shrank || text.size() < last_length;
                last_length = text.size();
            }
            part.clear();
            column = 0;
            if (c == '\n')
                row.clear();
            continue;
        }
        part += c;
        if (column < row.size())
            row[column] = c;
        else
            row += c;
        ++column;
    }
    return "";
}

// What the progress lines on `screen` say agrees with itself: there are at
// least `lines_wanted` and at most `lines_allowed`, each line's bytes done
// grow from one line to the next, and the percentage of a known total is the
// bytes done over it (to the line's rounding). Empty when so, else what is
// wrong.
std::string progress_disagrees(const std::string &screen, int lines_wanted, int lines_allowed)
{
    static const std::regex line(
        R"(^([0-9.]+) (B|KiB|MiB|GiB)(?: of ([0-9.]+) (B|KiB|MiB|GiB) \(([0-9]+)%\))?, [0-9.]+ (?:B|KiB|MiB|GiB)/s *$)");
    const auto bytes = [](const std::string &number, const std::string &unit) {
        const double scale = unit == "B" ? 1 : unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0 : 1073741824.0;
        return std::stod(number) * scale;
    };
    double last = -1;
    int lines = 0;
    std::istringstream parts(screen);
    for (std::string part; std::getline(parts, part, '\r');) {
        std::smatch m;
        if (part.find("/s") == std::string::npos)
            continue;
        if (!std::regex_match(part, m, line))
            return "not a progress line: \"" + part + "\"";
        const double done = bytes(m[1], m[2]);
        if (done <= last)
            return "bytes done do not grow: \"" + part + "\"";
        last = done;
        ++lines;
        if (m[3].matched) {
            // The shown bytes done are rounded to a tenth of their unit.
            const double step = bytes("0.05", m[2]), total = bytes(m[3], m[4]);
            const double percent = std::stod(m[5]);
            if (percent < std::floor((done - step) * 100 / total) || percent > std::floor((done + step) * 100 / total))
                return "the percentage is not bytes done over the total: \"" + part + "\"";
        }
    }
    if (lines < lines_wanted)
        return "too few progress lines";
    if (lines > lines_allowed)
        return std::to_string(lines) + " progress lines, more than " + std::to_string(lines_allowed);
    return "";
}

void PrintTo(const ProgressCase &c, std::ostream *os) { *os << c.name; }

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, OnTheTerminal)
{
    const ProgressCase &t = GetParam();
    if (t.signal > 0 && emulator_keeps(t.signal))
        GTEST_SKIP() << "the emulator takes this signal for its own";
    const std::string dir = case_dir("progress_cases", t.name);
    const std::size_t chunks = t.pace == kFed ? kMaxChunks : 24;
    const std::string data = string_of(pseudo_random(chunks * kChunk + t.stray, 5));
    write_file(dir + "/in.bin", data);
    std::vector<std::string> args = {"-p", kPassword};
    if (t.decipher)
        args.insert(args.begin(), "-d");

    PtySession s;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(pty_start(s, program_path("quarnel"), args,
                          {t.pace == kFed ? "" : dir + "/in.bin", t.pace == kDrained ? "" : dir + "/out.bin",
                           t.err_to_file ? dir + "/stderr.txt" : ""}));
    if (t.pace == kDrained) {
        // The tool writes a chunk and waits until the test has read it.
        while (s.from_out >= 0)
            pty_pump(s, kPace, "", long(kChunk));
    } else if (t.pace == kFed) {
        // Until the line shows (for a silent run, as long as a shown one
        // would take), and a few more chunks.
        std::size_t fed = 0;
        int after = -1;
        for (std::size_t i = 0; i < chunks && after != 0; ++i, --after) {
            pty_feed(s, data.substr(fed, kChunk));
            fed += kChunk;
            const bool seen = !t.shown.empty() && s.screen.find(t.shown) != std::string::npos;
            if (after < 0 && (seen || (t.shown.empty() && i == 20)))
                after = 3;
            pty_pump(s, kPace);
        }
        if (t.signal == SIGINT) {
            // The terminal sends the signal before it echoes ^C; standard
            // input stays open until then, or the run might end first.
            pty_type(s, "\x03");
            pty_pump(s, kWait, "^C");
        } else if (t.signal != 0) {
            kill(s.pid, real(t.signal));
            pty_pump(s, 0.5);
        } else {
            pty_feed(s, data.substr(fed));
        }
    }
    const int status = pty_finish(s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(status_text(status), status_text(real(t.status)));
    if (t.shown.empty()) {
        EXPECT_EQ(s.screen, "");
        EXPECT_EQ(read_file(dir + "/stderr.txt"), t.err);
    } else {
        EXPECT_NE(s.screen.find(t.shown), std::string::npos) << "screen: " << s.screen;
        // The terminal itself echoes Ctrl-C as ^C.
        std::string screen = s.screen;
        if (t.signal == SIGINT && screen.find("^C") != std::string::npos)
            screen.erase(screen.find("^C"), 2);
        EXPECT_TRUE(cleared_then(screen, t.err)) << "not cleared; screen: " << s.screen;
        // A run that goes on a quarter of a second after the line shows
        // draws it again; an interrupted one may not. At most four a second.
        const int allowed = 2 + int(4 * seconds);
        EXPECT_EQ(progress_disagrees(screen, t.signal ? 1 : 2, allowed), "") << "screen: " << s.screen;
        // Nothing of a longer line is left beside a shorter one.
        bool shrank = false;
        EXPECT_EQ(left_over(screen, shrank), "") << "screen: " << s.screen;
        if (t.shrinks) {
            EXPECT_TRUE(shrank) << "no line shorter than the one before it; screen: " << s.screen;
        }
    }
    if (!t.signal) {
        const std::string output = t.pace == kDrained ? s.out : read_file(dir + "/out.bin");
        const std::string expected =
            t.decipher ? dec(kPassword, data.substr(0, data.size() - t.stray)) : enc(kPassword, data);
        EXPECT_EQ(output.size(), expected.size());
        EXPECT_TRUE(output == expected) << "output differs";
    }
    EXPECT_TRUE(same_settings(pty_settings(s), s.before));
}

INSTANTIATE_TEST_SUITE_P(Terminal, Progress, ::testing::ValuesIn(kProgressCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A run that ends within the second after which the line shows draws
// nothing. How long the tool's run took the test knows only from outside, from
// before the tool starts until it has ended: a run that took longer, on a busy
// machine, shows nothing either way and is made again.
TEST(ProgressAtTheTerminal, NothingForAQuickRun)
{
    const std::string dir = case_dir("progress_cases", "NothingForAQuickRun");
    const std::string data = string_of(pseudo_random(4 * kChunk, 5));
    write_file(dir + "/in.bin", data);
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        PtySession s;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(pty_start(s, program_path("quarnel"), {"-p", kPassword}, {dir + "/in.bin", dir + "/out.bin", ""}));
        const int status = pty_finish(s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(status_text(status), status_text(kExit0));
        EXPECT_TRUE(read_file(dir + "/out.bin") == enc(kPassword, data)) << "output differs";
        EXPECT_TRUE(same_settings(pty_settings(s), s.before));
        if (seconds < 1.0) {
            EXPECT_EQ(s.screen, "") << "a line for a run of " << seconds << " s";
            return;
        }
    }
    GTEST_SKIP() << "no run ended within a second here, so none could show that a quick run draws nothing";
}

// The line fits its terminal, whose width is read when the line is drawn: in
// 30 columns no line is wider than 29, so none wraps, though a file's line with
// its total is longer; in 15 there is none.
TEST(ProgressWidth, FitsANarrowTerminal)
{
    for (const unsigned short columns : {30, 15}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const std::string dir = case_dir("progress_cases", ("Narrow" + std::to_string(columns)).c_str());
        const std::string data = string_of(pseudo_random(24 * kChunk, 6));
        write_file(dir + "/in.bin", data);
        PtySession s;
        const struct winsize size = {24, columns, 0, 0};
        ASSERT_TRUE(pty_start(s, program_path("quarnel"), {"-p", kPassword}, {dir + "/in.bin", "", ""}, "", &size));
        // The tool writes a chunk and waits until the test has read it.
        while (s.from_out >= 0)
            pty_pump(s, kPace, "", long(kChunk));
        EXPECT_EQ(status_text(pty_finish(s)), status_text(kExit0));
        EXPECT_TRUE(s.out == enc(kPassword, data));
        if (columns < 20) {
            EXPECT_EQ(s.screen, "");
            continue;
        }
        EXPECT_NE(s.screen.find(" of 1.5 MiB"), std::string::npos) << "no progress line";
        std::istringstream parts(s.screen);
        for (std::string part; std::getline(parts, part, '\r');)
            EXPECT_LT(part.size(), std::size_t(columns)) << "\"" << part << "\"";
        bool shrank = false;
        EXPECT_EQ(left_over(s.screen, shrank), "") << "screen: " << s.screen;
    }
}

}  // namespace
