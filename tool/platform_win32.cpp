// quarnel's platform layer on Windows. The command line arrives as UTF-16
// (wmain) and is carried in WTF-8, an exact encoding of any UTF-16 text,
// unpaired surrogates included; paths go back to UTF-16 to be opened, and a
// -p password is converted to the ANSI code page, with no character left out
// or replaced by a look-alike.
#include "platform.h"

#include "blowfish.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// UTF-16 to WTF-8: UTF-8, except that an unpaired surrogate is encoded on its
// own as three bytes, so that every file name the system holds survives.
std::string wtf8_of(const wchar_t *w)
{
    // Room for the longest encoding up front: a string that grew would leave
    // copies of a password behind in the blocks it outgrew.
    std::string s;
    s.reserve(3 * wcslen(w));
    for (size_t i = 0; w[i] != 0; ++i) {
        unsigned long c = w[i];
        if (c >= 0xD800 && c < 0xDC00 && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (unsigned long)(w[++i] - 0xDC00);
        if (c < 0x80) {
            s += char(c);
        } else if (c < 0x800) {
            s += char(0xC0 | c >> 6);
            s += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += char(0xE0 | c >> 12);
            s += char(0x80 | (c >> 6 & 0x3F));
            s += char(0x80 | (c & 0x3F));
        } else {
            s += char(0xF0 | c >> 18);
            s += char(0x80 | (c >> 12 & 0x3F));
            s += char(0x80 | (c >> 6 & 0x3F));
            s += char(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// The inverse of wtf8_of, for strings it made.
std::wstring wide_of(const char *s)
{
    std::wstring w;
    w.reserve(strlen(s));
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0;) {
        unsigned long c = *p++;
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
        for (; more > 0 && (*p & 0xC0) == 0x80; --more)
            c = c << 6 | (*p++ & 0x3F);
        if (c >= 0x10000) {
            w += wchar_t(0xD800 + ((c - 0x10000) >> 10));
            w += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            w += wchar_t(c);
        }
    }
    return w;
}

void wipe(std::wstring &w) { bf_wipe(&w[0], w.size() * sizeof(wchar_t)); }
void wipe(std::string &s) { bf_wipe(&s[0], s.size()); }

// The password characters `w` in the ANSI code page, as a host's strings hold
// them, into `bytes`. A character the code page cannot hold exactly would
// become '?' or a look-alike, so that distinct passwords gave one key: then
// false, and `bytes` is empty. Every copy made on the way is wiped.
bool code_page_bytes(const std::wstring &w, std::string &bytes)
{
    bytes.clear();
    if (w.empty())
        return true;
    const UINT page = GetACP();
    const DWORD flags = page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    BOOL *used_default = page == CP_UTF8 ? NULL : &defaulted;
    const int n = WideCharToMultiByte(page, flags, w.data(), int(w.size()), NULL, 0, NULL, used_default);
    bool exact = n > 0 && !defaulted;
    if (exact) {
        bytes.assign(size_t(n), '\0');
        exact = WideCharToMultiByte(page, flags, w.data(), int(w.size()), &bytes[0], n, NULL,
                                    used_default) == n && !defaulted;
    }
    // Converting back must give the very same characters.
    std::wstring back(w.size(), L'\0');
    if (exact)
        exact = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), n, &back[0],
                                    int(back.size())) == int(w.size()) && back == w;
    wipe(back);
    if (!exact) {
        wipe(bytes);
        bytes.clear();
    }
    return exact;
}

// What the console control handler must undo before the process ends: the
// console's input mode while echo is off, a progress line on the screen. The
// handler runs on a thread of its own and can reach nothing else.
HANDLE g_conin = INVALID_HANDLE_VALUE;
HANDLE g_conout = INVALID_HANDLE_VALUE;
DWORD g_saved_mode;
HANDLE g_progress_console = INVALID_HANDLE_VALUE;  // standard error, while progress may show
volatile LONG g_progress_width = 0;
HANDLE g_interrupted = NULL;  // set once the handler has run
int g_handler_users = 0;
// A thread left in a read (thread_leave), which the C runtime's exit would
// wait for: wmain ends the process itself then.
bool g_thread_left = false;

// A progress line is at most this wide, and one column short of the
// console's buffer width, so that it never wraps; in a console too narrow for
// the shortest useful line there is none.
const size_t kProgressWidth = 78;
const size_t kProgressNarrowest = 20;

bool write_console(HANDLE console, const wchar_t *text, size_t length)
{
    DWORD written = 0;
    return WriteConsoleW(console, text, DWORD(length), &written, NULL) && written == length;
}

void clear_progress_line()
{
    const LONG width = InterlockedExchange(&g_progress_width, 0);
    if (width <= 0 || g_progress_console == INVALID_HANDLE_VALUE)
        return;
    wchar_t blank[kProgressWidth + 2];
    blank[0] = L'\r';
    for (LONG i = 1; i <= width; ++i)
        blank[i] = L' ';
    blank[width + 1] = L'\r';
    write_console(g_progress_console, blank, size_t(width) + 2);
}

// Ctrl-C, Ctrl-Break, a closed console, a log-off or shut-down: undo first.
// The keys then end the process as the system's own handler does, with
// STATUS_CONTROL_C_EXIT (Wine's would exit with 0); other events go on to it.
BOOL WINAPI on_control(DWORD event)
{
    if (g_conin != INVALID_HANDLE_VALUE)
        SetConsoleMode(g_conin, g_saved_mode);
    clear_progress_line();
    SetEvent(g_interrupted);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        ExitProcess(STATUS_CONTROL_C_EXIT);
    return FALSE;
}

void arm_handler()
{
    if (g_handler_users++ == 0) {
        if (g_interrupted == NULL)
            g_interrupted = CreateEventW(NULL, TRUE, FALSE, NULL);
        SetConsoleCtrlHandler(on_control, TRUE);
    }
}

void disarm_handler()
{
    if (--g_handler_users == 0)
        SetConsoleCtrlHandler(on_control, FALSE);
}

}  // namespace

// A console shows the line through its wide interface, so every character of
// a path appears; a redirected standard error receives it in UTF-8.
void say(const char *text, const char *separator, const char *detail)
{
    clear_progress_line();
    const std::string line = std::string("quarnel: ") + text + separator + detail + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (GetConsoleMode(err, &mode)) {
        const std::wstring w = wide_of(line.c_str());
        write_console(err, w.data(), w.size());
    } else {
        fputs(line.c_str(), stderr);
    }
}

// As say: a console through its wide interface, else the bytes given (standard
// output is in binary mode, so a line ends in LF alone).
bool print_out(const char *text)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(out, &mode)) {
        const std::wstring w = wide_of(text);
        if (write_console(out, w.data(), w.size()))
            return true;
        errno = EIO;
        return false;
    }
    return fputs(text, stdout) >= 0 && fflush(stdout) == 0;
}

FILE *open_read(const char *path) { return _wfopen(wide_of(path).c_str(), L"rb"); }

int open_write(const char *path)
{
    return _wopen(wide_of(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool empty_file(int fd) { return _chsize(fd, 0) == 0; }

// Binary, whatever the descriptor was (a duplicate of standard error is a
// text one).
FILE *stream_of(int fd)
{
    _setmode(fd, _O_BINARY);
    return _fdopen(fd, "wb");
}

namespace {

// GetFileInformationByHandleEx's FileIdInfo and its record, as the SDK of
// Windows 8 declares them; older systems refuse the class.
const FILE_INFO_BY_HANDLE_CLASS kFileIdInfo = FILE_INFO_BY_HANDLE_CLASS(18);
struct IdInfo {
    ULONGLONG volume;
    BYTE id[16];
};

// The volume serial and file index through GetFileInformationByHandle; the
// volume is its 32 bits, as every way below gives it.
bool id_by_information(HANDLE h, FileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    *id = {true, info.dwVolumeSerialNumber, (unsigned long long)info.nFileIndexHigh << 32 | info.nFileIndexLow};
    return true;
}

// The same through FileIdInfo, a 128-bit id; a volume serial of 0 is one the
// system could not tell (Wine gives it for a handle made from a Unix shell's
// redirection, where GetFileInformationByHandle fails).
bool id_by_file_id(HANDLE h, FileId *id)
{
    IdInfo info;
    if (!GetFileInformationByHandleEx(h, kFileIdInfo, &info, sizeof info))
        return false;
    unsigned long long low = 0, high = 0;
    for (int i = 7; i >= 0; --i) {
        low = low << 8 | info.id[i];
        high = high << 8 | info.id[8 + i];
    }
    if (low == 0 && high == 0)
        return false;
    *id = {true, (unsigned long long)(DWORD)info.volume, low};
    id->index_high = high;
    id->any_volume = info.volume == 0;
    return true;
}

// The file's final path, opened again to ask for its identity there.
bool id_by_final_path(HANDLE h, FileId *id)
{
    wchar_t path[32768];
    const DWORD n = GetFinalPathNameByHandleW(h, path, DWORD(sizeof path / sizeof path[0]), 0);
    if (n == 0 || n >= sizeof path / sizeof path[0])
        return false;
    HANDLE again = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (again == INVALID_HANDLE_VALUE)
        return false;
    const bool told = id_by_information(again, id);
    CloseHandle(again);
    return told;
}

}  // namespace

// A file on disk is known by its volume and index, whatever the name that
// reached it; anything else (a console, a pipe, NUL) is never the same file.
// When GetFileInformationByHandle cannot tell (under Wine, on a standard
// handle that a Unix shell's redirection made), FileIdInfo or the file's
// final path may; a file on disk that none can tell is `untold`.
FileId id_of(int fd)
{
    FileId id = {false, 0, 0};
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK)
        return id;
    if (id_by_information(h, &id) || id_by_file_id(h, &id) || id_by_final_path(h, &id))
        return id;
    id = {false, 0, 0};
    id.untold = true;
    return id;
}

namespace {

// FILETIME units in two days: a last-access time set that far from both
// files' own survives the coarsest rounding a file system makes of it.
const LONGLONG kTwoDays = 2LL * 86400 * 10000000;

bool access_time(HANDLE h, LONGLONG *time)
{
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info))
        return false;
    *time = info.LastAccessTime.QuadPart;
    return true;
}

// Only the last-access time is set: the other fields at 0 are left as they are.
bool set_access_time(HANDLE h, LONGLONG time)
{
    FILE_BASIC_INFO info;
    memset(&info, 0, sizeof info);
    info.LastAccessTime.QuadPart = time;
    return SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) != 0;
}

}  // namespace

// Under Wine a handle that a Unix shell's redirection made is known by its
// index alone, and a file on a file system with no serial (a tmpfs) has
// volume 0: two files with one inode number on two such file systems then
// match. A change made through one handle and seen through the other is
// proof either way.
Sameness one_file(int fd, int other)
{
    const FileId a = id_of(fd), b = id_of(other);
    if (!a.known || !b.known || a.index != b.index || a.index_high != b.index_high)
        return kOtherFiles;
    if (!a.any_volume && !b.any_volume && a.volume != 0 && b.volume != 0)
        return a.volume == b.volume ? kOneFile : kOtherFiles;
    HANDLE ha = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE hb = reinterpret_cast<HANDLE>(_get_osfhandle(other));
    LONGLONG was = 0, other_was = 0, now = 0, other_now = 0;
    if (!access_time(ha, &was) || !access_time(hb, &other_was))
        return kUntold;
    const LONGLONG mark = (was < other_was ? was : other_was) - kTwoDays;
    if (!set_access_time(ha, mark))
        return kUntold;
    const bool read = access_time(ha, &now) && access_time(hb, &other_now);
    set_access_time(ha, was);
    if (!read || now == was)
        return kUntold;
    return other_now == now && other_now != other_was ? kOneFile : kOtherFiles;
}

int descriptor_named(const char *) { return -1; }

// The C runtime's copies of the command line, which msvcrt.dll keeps.
extern "C" char **__cdecl __p__acmdln(void);
extern "C" wchar_t **__cdecl __p__wcmdln(void);

namespace {

// wmain's arguments, as the start-up code handed them on (its own copy of
// the C runtime's __wargv).
wchar_t **g_wargv = NULL;
int g_argc = 0;

template <class Char> bool is_blank(Char c) { return c == Char(' ') || c == Char('\t'); }

// Splits `line` as the C runtime splits a command line into arguments (the
// program name up to a blank outside quotes; then 2n backslashes and a quote
// give n backslashes and the quote opens or closes a quoted part, 2n + 1 give
// n and a quote, "" in a quoted part gives a quote, other backslashes are
// themselves) and finds argument `index`. With `expected` it must split into
// exactly that text, else false. With `mask`, every character of the line
// that became a character of the argument from its `from`-th on becomes '*',
// which changes none of the split. False when there is no such argument.
template <class Char>
bool mask_argument(Char *line, int index, size_t from, const Char *expected, bool mask)
{
    const Char quote = Char('"'), backslash = Char('\\'), star = Char('*');
    size_t i = 0;
    for (bool quoted = false; line[i] != 0 && (quoted || !is_blank(line[i])); ++i)
        if (line[i] == quote)
            quoted = !quoted;
    for (int arg = 1;; ++arg) {
        while (is_blank(line[i]))
            ++i;
        if (line[i] == 0)
            return false;
        const bool ours = arg == index;
        size_t out = 0;
        bool same = true;
        // One character of the argument, from `sources` characters of the line at `at`.
        auto emit = [&](Char c, size_t at, size_t sources) {
            if (!ours)
                return;
            if (expected != NULL && (expected[out] != c))
                same = false;
            if (mask && out >= from)
                for (size_t k = 0; k < sources; ++k)
                    line[at + k] = star;
            ++out;
        };
        bool quoted = false;
        while (line[i] != 0 && (quoted || !is_blank(line[i]))) {
            if (line[i] == backslash) {
                size_t n = 0;
                while (line[i + n] == backslash)
                    ++n;
                if (line[i + n] == quote) {
                    for (size_t k = 0; k < n / 2; ++k, i += 2)
                        emit(backslash, i, 2);
                    if (n % 2 != 0) {
                        emit(quote, i, 2);
                        i += 2;
                    }
                } else {
                    for (size_t k = 0; k < n; ++k, ++i)
                        emit(backslash, i, 1);
                }
            } else if (line[i] == quote) {
                if (quoted && line[i + 1] == quote) {
                    emit(quote, i, 2);
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                emit(line[i], i, 1);
                ++i;
            }
        }
        if (ours)
            return expected == NULL || (same && expected[out] == 0);
    }
}

// Masks the argument in `line` when it splits there as expected; else every
// place where the text to hide stands in the line.
void mask_wide_line(wchar_t *line, int index, size_t from, const wchar_t *argument)
{
    if (line == NULL)
        return;
    if (mask_argument(line, index, from, argument, false)) {
        mask_argument(line, index, from, argument, true);
        return;
    }
    const wchar_t *hidden = argument + from;
    const size_t length = wcslen(hidden);
    if (length == 0)
        return;
    for (wchar_t *at = line; (at = wcsstr(at, hidden)) != NULL; at += length)
        for (size_t k = 0; k < length; ++k)
            at[k] = L'*';
}

// The UTF-16 units that the first `bytes` bytes of a WTF-8 string encode.
size_t wide_units(const char *s, size_t bytes)
{
    size_t units = 0;
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned char c = (unsigned char)s[i];
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace

// The wide line is found by the runtime's own split of it (wmain's argument
// must come out); the ANSI copies are the same line in the code page, so they
// split alike, and the argument's first characters take as many bytes there
// as the code page gives them.
void hide_argument(char **argv, int index, size_t offset)
{
    char *rest = argv[index] + offset;
    const size_t length = strlen(rest);
    bf_wipe(rest, length);
    memset(rest, '*', length);
    if (g_wargv == NULL || index >= g_argc)
        return;
    const wchar_t *argument = g_wargv[index];
    const size_t from = wide_units(argv[index], offset);
    if (from > wcslen(argument))
        return;

    // GetCommandLineW's is the buffer of the process's parameters block,
    // which other processes read.
    wchar_t *lines[2] = {GetCommandLineW(), *__p__wcmdln()};
    const int afrom = from == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, argument, int(from), NULL, 0, NULL, NULL);
    char *alines[2] = {GetCommandLineA(), *__p__acmdln()};
    for (int i = 0; i < 2; ++i)
        if (lines[i] != NULL && (i == 0 || lines[i] != lines[0]))
            mask_wide_line(lines[i], index, from, argument);
    for (int i = 0; i < 2; ++i)
        if (alines[i] != NULL && (i == 0 || alines[i] != alines[0]))
            mask_argument(alines[i], index, size_t(afrom), (const char *)NULL, true);

    // The runtime's argument vectors, and the start-up code's copy last, as
    // it is the text the lines were checked against.
    wchar_t **runtime = __wargv;
    if (runtime != NULL && runtime != g_wargv && runtime[index] != NULL && runtime[index] != argument)
        bf_wipe(runtime[index] + from, wcslen(runtime[index] + from) * sizeof(wchar_t));
    char **ansi = __argv;
    if (ansi != NULL && ansi[index] != NULL && size_t(afrom) <= strlen(ansi[index]))
        bf_wipe(ansi[index] + afrom, strlen(ansi[index] + afrom));
    bf_wipe(g_wargv[index] + from, wcslen(g_wargv[index] + from) * sizeof(wchar_t));
}

bool password_bytes(const char *argument, char key[kPasswordBuffer])
{
    std::wstring w = wide_of(argument);
    std::string bytes;
    const bool exact = code_page_bytes(w, bytes);
    if (exact)
        take_password(key, bytes.c_str());
    wipe(w);
    wipe(bytes);
    return exact;
}

bool terminal_open()
{
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, 0, NULL);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, share, NULL, OPEN_EXISTING, 0, NULL);
    DWORD mode = 0, out_mode = 0;
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode) ||
        !GetConsoleMode(out, &out_mode)) {
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        return false;
    }
    g_saved_mode = mode;
    g_conout = out;
    g_conin = in;
    arm_handler();
    // Processed input, so that Ctrl-C stays a signal; what was typed before
    // the prompt showed (and echoed) is no answer.
    FlushConsoleInputBuffer(in);
    if (!SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD(ENABLE_ECHO_INPUT))) {
        terminal_close();
        return false;
    }
    return true;
}

Answer terminal_ask(const char *prompt, char line[kPasswordBuffer])
{
    const std::wstring shown = wide_of(prompt);
    write_console(g_conout, shown.data(), shown.size());
    // The line in UTF-16 first, at most as many characters as the buffer has
    // bytes; the rest of it is read and dropped.
    wchar_t typed[kPasswordBuffer];
    wchar_t part[64];
    size_t length = 0;
    bool any = false, whole = false, failed = false;
    while (!whole) {
        DWORD got = 0;
        if (!ReadConsoleW(g_conin, part, DWORD(sizeof part / sizeof part[0]), &got, NULL)) {
            failed = true;
            break;
        }
        if (got == 0) {
            // Ctrl-C ends a read with nothing; the control handler is about
            // to end the process, so wait for it rather than go on.
            if (WaitForSingleObject(g_interrupted, 2000) == WAIT_OBJECT_0)
                Sleep(INFINITE);
            break;
        }
        any = true;
        for (DWORD i = 0; i < got && !whole; ++i) {
            if (part[i] == L'\n')
                whole = true;
            else if (length < kPasswordBuffer - 1)
                typed[length++] = part[i];
        }
    }
    bf_wipe(part, sizeof part);
    if (whole && length > 0 && length < kPasswordBuffer - 1 && typed[length - 1] == L'\r')
        --length;
    write_console(g_conout, L"\r\n", 2);

    Answer answer = kAnswered;
    line[0] = '\0';
    if (failed) {
        answer = kReadFailed;
        errno = EIO;
    } else if (!any || (length > 0 && typed[0] == 0x1A)) {
        // Ctrl-Z at the start of a line is the console's end of input.
        answer = kEndOfInput;
    } else {
        std::wstring w(typed, length);
        std::string bytes;
        if (code_page_bytes(w, bytes)) {
            const size_t n = bytes.size() < kPasswordBuffer - 1 ? bytes.size() : kPasswordBuffer - 1;
            memcpy(line, bytes.data(), n);
            line[n] = '\0';
        } else {
            answer = kNotInCodePage;
        }
        wipe(w);
        wipe(bytes);
    }
    bf_wipe(typed, sizeof typed);
    return answer;
}

void terminal_close()
{
    SetConsoleMode(g_conin, g_saved_mode);
    HANDLE in = g_conin, out = g_conout;
    g_conin = INVALID_HANDLE_VALUE;
    g_conout = INVALID_HANDLE_VALUE;
    disarm_handler();
    CloseHandle(in);
    CloseHandle(out);
}

bool progress_begin()
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (err == INVALID_HANDLE_VALUE || err == NULL || !GetConsoleMode(err, &mode))
        return false;
    g_progress_console = err;
    arm_handler();
    return true;
}

void progress_show(const char *text)
{
    // The width now, as the console may have been resized since the last line.
    size_t room = kProgressWidth;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(g_progress_console, &info) && info.dwSize.X > 0 &&
        size_t(info.dwSize.X) - 1 < room)
        room = size_t(info.dwSize.X) - 1;
    if (room < kProgressNarrowest) {
        clear_progress_line();
        return;
    }
    wchar_t line[kProgressWidth + 1];
    size_t length = 0;
    line[0] = L'\r';
    for (; length < room && text[length] != '\0'; ++length)
        line[1 + length] = wchar_t((unsigned char)text[length]);
    size_t width = length;
    for (; width < size_t(g_progress_width); ++width)
        line[1 + width] = L' ';
    write_console(g_progress_console, line, 1 + width);
    InterlockedExchange(&g_progress_width, LONG(length));
}

void progress_end()
{
    if (g_progress_console == INVALID_HANDLE_VALUE)
        return;
    clear_progress_line();
    g_progress_console = INVALID_HANDLE_VALUE;
    disarm_handler();
}

struct Thread {
    HANDLE handle;
    void (*body)(void *);
    void *argument;
};

struct Lock {
    SRWLOCK srw;
};

struct Condition {
    CONDITION_VARIABLE cv;
};

namespace {

// Zeroed before it is freed, as every block the kit releases is: these hold
// no secret, but then no seam has to tell them apart from those that do.
void release(void *block, size_t size)
{
    bf_wipe(block, size);
    free(block);
}

DWORD WINAPI thread_main(void *thread)
{
    Thread *t = static_cast<Thread *>(thread);
    t->body(t->argument);
    return 0;
}

}  // namespace

// The processors in the process's affinity mask, which are the active ones of
// its processor group unless a caller (start /affinity) narrowed it.
unsigned processor_count()
{
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1)
            ++n;
    if (n == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = info.dwNumberOfProcessors;
    }
    return n > 0 ? n : 1;
}

// The worker threads call nothing of the C runtime that keeps per-thread
// state, so CreateThread serves, and the program imports no other DLL.
Thread *thread_start(void (*body)(void *), void *argument)
{
    Thread *t = static_cast<Thread *>(malloc(sizeof *t));
    if (t == NULL)
        return NULL;
    t->body = body;
    t->argument = argument;
    t->handle = CreateThread(NULL, 0, thread_main, t, 0, NULL);
    if (t->handle == NULL) {
        release(t, sizeof *t);
        return NULL;
    }
    return t;
}

void thread_join(Thread *thread)
{
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    release(thread, sizeof *thread);
}

// msvcrt's exit flushes every stream under its lock, which a read holds while
// it waits, and Wine cannot cancel a read of a Unix pipe (CancelSynchronousIo
// finds no I/O to cancel): so no read is cancelled, and wmain ends the process
// without that exit.
void thread_leave(Thread *thread)
{
    g_thread_left = true;
    CloseHandle(thread->handle);
    release(thread, sizeof *thread);
}

Lock *lock_create()
{
    Lock *lock = static_cast<Lock *>(malloc(sizeof *lock));
    if (lock != NULL)
        InitializeSRWLock(&lock->srw);
    return lock;
}

void lock_destroy(Lock *lock) { release(lock, sizeof *lock); }

void lock_take(Lock *lock) { AcquireSRWLockExclusive(&lock->srw); }

void lock_give(Lock *lock) { ReleaseSRWLockExclusive(&lock->srw); }

Condition *condition_create()
{
    Condition *c = static_cast<Condition *>(malloc(sizeof *c));
    if (c != NULL)
        InitializeConditionVariable(&c->cv);
    return c;
}

void condition_destroy(Condition *condition) { release(condition, sizeof *condition); }

void condition_wait(Condition *condition, Lock *lock)
{
    SleepConditionVariableSRW(&condition->cv, &lock->srw, INFINITE, 0);
}

void condition_wake_one(Condition *condition) { WakeConditionVariable(&condition->cv); }

void condition_wake_all(Condition *condition) { WakeAllConditionVariable(&condition->cv); }

double clock_now()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return double(count.QuadPart) / double(frequency.QuadPart);
}

long long file_size(int fd)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    LARGE_INTEGER size;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size))
        return -1;
    return size.QuadPart;
}

bool may_wait(int fd)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const DWORD type = GetFileType(h);
    return type == FILE_TYPE_PIPE || (type == FILE_TYPE_CHAR && GetConsoleMode(h, &mode));
}

// The command line in UTF-16, split by the C runtime's own rules; no argument
// passes through a code-page conversion on the way in.
int wmain(int argc, wchar_t **wargv)
{
    // A standard handle missing at start-up leaves its stream on no descriptor
    // (_file -2), where every read or write fails, and freopen refuses such a
    // stream. As on POSIX it is put on NUL first: NUL is made the stream's
    // own descriptor (0, 1 or 2, which the runtime keeps for them) and the
    // stream, whose layout msvcrt.dll fixes, is pointed at it.
    FILE *const standard[3] = {stdin, stdout, stderr};
    for (int fd = 0; fd < 3; ++fd) {
        const intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2 && h != 0)
            continue;
        // The other way round (standard input for writing, the others for
        // reading), so that the run fails as soon as it reads or writes the
        // stream, as it would with no handle at all.
        const int null = _wopen(L"NUL", (fd == 0 ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
        if (null < 0 || _dup2(null, fd) != 0)
            return 1;
        _close(null);
        standard[fd]->_file = fd;
    }
    // Text mode would turn CR LF into LF and stop reading at 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);

    std::vector<std::string> args;
    args.reserve(size_t(argc));
    for (int i = 0; i < argc; ++i)
        args.push_back(wtf8_of(wargv[i]));
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(NULL);

    g_wargv = wargv;
    g_argc = argc;
    char key[kPasswordBuffer];
    const int status = quarnel(argc, argv.data(), key);
    bf_wipe(key, sizeof key);
    for (std::string &a : args)
        wipe(a);
    for (int i = 0; i < argc; ++i)
        bf_wipe(wargv[i], wcslen(wargv[i]) * sizeof(wchar_t));
    // The run's output is closed; standard error, which may hold a buffered
    // message, is flushed under its own lock alone.
    if (g_thread_left) {
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), UINT(status));
    }
    return status;
}
