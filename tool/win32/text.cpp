// Text on Windows: the command line arrives as UTF-16 (wmain) and is carried
// in WTF-8, an exact encoding of any UTF-16 text, unpaired surrogates
// included; paths and console text go back to UTF-16, and a password is
// converted to the ANSI code page, with no character left out or replaced by
// a look-alike.
#include "win32.h"

#include "blowfish.h"

#include <string.h>
#include <wchar.h>
#include <windows.h>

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
