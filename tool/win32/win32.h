// What the Windows files of the platform layer share among themselves, beside
// what tool/platform.h promises the run.
#ifndef QUARNEL_TOOL_WIN32_H
#define QUARNEL_TOOL_WIN32_H

#include "../platform.h"

#include <wchar.h>

#include <string>

// ---- Text (text.cpp) ----

// UTF-16 to WTF-8, and back for strings it made.
std::string wtf8_of(const wchar_t *w);
std::wstring wide_of(const char *s);

// Zeroes every character of the string; its length is kept.
void wipe(std::wstring &w);
void wipe(std::string &s);

// The password characters `w` in the ANSI code page, exactly, into `bytes`;
// false, `bytes` empty, when the code page cannot hold one of them. Every copy
// made on the way is wiped.
bool code_page_bytes(const std::wstring &w, std::string &bytes);

// ---- Files (files.cpp) ----

// Whether standard descriptor `fd` (0 to 2) is no stream the caller gave but
// one of Wine's own files: under Wine, a Unix shell's closed descriptor that
// Wine's own files took. False elsewhere.
bool standard_is_wines_own(int fd);

// ---- What the entry point hands on and asks ----

// Keeps wmain's arguments for hide_argument (command_line.cpp).
void keep_command_line(int argc, wchar_t **wargv);

// Whether thread_leave let a thread go on alone (threads.cpp); the entry point
// then ends the process itself.
bool thread_was_left();

#endif
