// The helpers of tool_cases.h.
#include "tool_cases.h"

#include <cstdlib>
#include <utility>

std::string enc(const std::string &pw, const std::string &data)
{
    return string_of(encipher(pw, bytes_of(data)));
}
std::string dec(const std::string &pw, const std::string &data)
{
    return string_of(decipher(pw, bytes_of(data)));
}

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

namespace {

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

}  // namespace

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

#if defined(_WIN32)
std::wstring wide_text(const std::string &utf8)
{
    std::wstring wide(utf8.size() + 1, L'\0');
    wide.resize(std::size_t(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], int(wide.size()))) - 1);
    return wide;
}
#endif
