// Files on Windows: opened by their UTF-16 names, in binary mode, and told
// apart by their volume and index.
#include "win32.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>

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
