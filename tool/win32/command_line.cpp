// The command line on Windows: a -p password in the ANSI code page, and the
// password masked in every copy of the line that the process keeps.
#include "win32.h"

#include "blowfish.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <string>

// The C runtime's copies of the command line, which msvcrt.dll keeps.
extern "C" char **__cdecl __p__acmdln(void);
extern "C" wchar_t **__cdecl __p__wcmdln(void);

namespace {

// wmain's arguments, as the start-up code handed them on (its own copy of
// the C runtime's __wargv).
wchar_t **g_wargv = NULL;
int g_argc = 0;


}  // namespace

void keep_command_line(int argc, wchar_t **wargv)
{
    g_wargv = wargv;
    g_argc = argc;
}

namespace {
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
