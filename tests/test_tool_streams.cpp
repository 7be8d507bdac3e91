// quarnel's streams: a key line from a pipe that leaves the data after it, and
// the workers: the same bytes as one thread, a failure that stops every one
// and leaves a prefix, and a run that ends without waiting for its input.
#include "alloc_hooks.h"
#include "support.h"
#include "tool_cases.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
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

#if !defined(_WIN32)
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
        std::string err = "";  // standard error, whole, when it is not fails_writing's
    };
    // The reader gone: natively SIGPIPE ends the run with no message; on
    // Windows the write fails, with the reason the manual gives.
#if defined(_WIN32)
    const std::string reader_gone = "quarnel: write error: Invalid argument\n";
#else
    const std::string reader_gone = "";
#endif
    const Case cases[] = {
        {"a write fails", "QUARNEL_FAIL_WRITE_AT=6", "> out.bin", true},
        {"the output's reader goes", "", "| head -c 300000 > out.bin", false, reader_gone},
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
        std::string err = read_file(dir + "/err.txt");
        err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
        if (!c.fails_writing) {
            EXPECT_EQ(err, c.err);
        } else {
            EXPECT_EQ(err, "quarnel: write error: No space left on device\n");
            const std::string out = read_file(dir + "/out.bin");
            EXPECT_EQ(out.size(), 5 * kChunkBytes);
            EXPECT_TRUE(out == cipher.substr(0, 5 * kChunkBytes)) << "the output is not the prefix written";
        }
    }
}

// A disk that fills part way through a chunk says so, with workers and
// without: natively, and under Wine, where the C runtime's errno for that
// short write is whatever an earlier call left. The disk is a tmpfs of 300
// KiB, not a whole number of chunks, that the test mounts where it may (as
// root); elsewhere it is skipped with a note.
TEST(Workers, AFullDiskSaysSo)
{
    if (const char *why = unix_shell_here())
        GTEST_SKIP() << why;
    const std::string dir = "tool_cases/FullDisk", disk = dir + "/small";
    run_unix_script("umount '" + disk + "' 2> /dev/null; :", "tool_cases");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(disk);
    if (run_unix_script("mount -t tmpfs -o size=300k quarnel-full '" + disk + "'", dir) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (only root may): the full disk is not tried";
    const std::string data = string_of(pseudo_random(8 * kChunkBytes, 61));
    const std::string cipher = enc(kPassword, data);
    write_file(dir + "/data.bin", data);
    for (const char *workers : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + workers);
        std::filesystem::remove(disk + "/out.bf");
        const ToolRun run = run_tool(program_path("quarnel"),
                                     {"-j", workers, "-p", kPassword, "-f", dir + "/data.bin", "-o", disk + "/out.bf"},
                                     "", dir);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "quarnel: write error: No space left on device\n");
        const std::string out = read_file(disk + "/out.bf");
        EXPECT_LT(out.size(), cipher.size());
        EXPECT_TRUE(out == cipher.substr(0, out.size())) << "the output is not a prefix of the cipher text";
    }
    run_unix_script("umount '" + disk + "'", dir);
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
