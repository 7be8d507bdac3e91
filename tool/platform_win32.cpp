// quarnel's platform layer on Windows. The command line arrives as UTF-16
// (wmain) and is carried in WTF-8, an exact encoding of any UTF-16 text,
// unpaired surrogates included; paths go back to UTF-16 to be opened, and a
// -p password is converted to the ANSI code page, with no character left out
// or replaced by a look-alike.
#include "platform.h"

#include "blowfish.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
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

}  // namespace

// A console shows the line through its wide interface, so every character of
// a path appears; a redirected standard error receives it in UTF-8.
void say(const char *text, const char *separator, const char *detail)
{
    const std::string line = std::string("quarnel: ") + text + separator + detail + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (GetConsoleMode(err, &mode)) {
        const std::wstring w = wide_of(line.c_str());
        DWORD written;
        WriteConsoleW(err, w.data(), DWORD(w.size()), &written, NULL);
    } else {
        fputs(line.c_str(), stderr);
    }
}

FILE *open_read(const char *path) { return _wfopen(wide_of(path).c_str(), L"rb"); }

int open_write(const char *path)
{
    return _wopen(wide_of(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool empty_file(int fd) { return _chsize(fd, 0) == 0; }

FILE *stream_of(int fd) { return _fdopen(fd, "wb"); }

// A file on disk is known by its volume and index, whatever the name that
// reached it; anything else (a console, a pipe, NUL) is never the same file.
FileId id_of(int fd)
{
    FileId id = {false, 0, 0};
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(h, &info))
        id = {true, info.dwVolumeSerialNumber,
              (unsigned long long)info.nFileIndexHigh << 32 | info.nFileIndexLow};
    return id;
}

// A character the code page cannot hold exactly would become '?' or a
// look-alike, so that distinct passwords gave one key.
bool password_bytes(const char *argument, char key[kPasswordBuffer])
{
    std::wstring w = wide_of(argument);
    if (w.empty()) {
        take_password(key, "");
        return true;
    }
    const UINT page = GetACP();
    const DWORD flags = page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL defaulted = FALSE;
    BOOL *used_default = page == CP_UTF8 ? NULL : &defaulted;
    const int n = WideCharToMultiByte(page, flags, w.data(), int(w.size()), NULL, 0, NULL, used_default);
    bool exact = n > 0 && !defaulted;
    std::string bytes(exact ? size_t(n) : 0, '\0');
    if (exact)
        exact = WideCharToMultiByte(page, flags, w.data(), int(w.size()), &bytes[0], n, NULL,
                                    used_default) == n && !defaulted;
    // Converting back must give the very same characters.
    std::wstring back(w.size(), L'\0');
    if (exact)
        exact = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), n, &back[0],
                                    int(back.size())) == int(w.size()) && back == w;
    if (exact)
        take_password(key, bytes.c_str());
    wipe(w);
    wipe(back);
    wipe(bytes);
    return exact;
}

// The command line in UTF-16, split by the C runtime's own rules; no argument
// passes through a code-page conversion on the way in.
int wmain(int argc, wchar_t **wargv)
{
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

    char key[kPasswordBuffer];
    const int status = quarnel(argc, argv.data(), key);
    bf_wipe(key, sizeof key);
    for (std::string &a : args)
        wipe(a);
    for (int i = 0; i < argc; ++i)
        bf_wipe(wargv[i], wcslen(wargv[i]) * sizeof(wchar_t));
    return status;
}
