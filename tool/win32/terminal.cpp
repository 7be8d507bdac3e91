// The terminal on Windows: messages and standard output on a console, the
// password asked at the console's CONIN$ and CONOUT$, the progress line, and
// the console control handler that undoes both before the process ends.
#include "win32.h"

#include "blowfish.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

namespace {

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
