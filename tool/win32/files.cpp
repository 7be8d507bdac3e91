// Files on Windows: opened by their UTF-16 names, in binary mode, and told
// apart by their volume and index.
#include "win32.h"

#include <errno.h>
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

int duplicate(int fd) { return _dup(fd); }

bool empty_file(int fd) { return _chsize(fd, 0) == 0; }

// The C runtime takes its errno for a failed write from the system's last
// error even where the write set none: a write that went short because the
// disk filled part way gives whatever an earlier call left there (under Wine
// often "Bad file descriptor"), and a pipe whose reader has gone, mid-write,
// too. So the last error is cleared first: a pipe's short write then reads
// "Invalid argument", as every other write to a pipe whose reader has gone
// does, and a file's short write with no error is a full disk, as the
// system's own C runtime reports it.
size_t write_bytes(const void *p, size_t n, FILE *stream)
{
    SetLastError(0);
    const size_t wrote = fwrite(p, 1, n, stream);
    if (wrote != n && GetLastError() == 0 &&
        GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)))) == FILE_TYPE_DISK)
        errno = ENOSPC;
    return wrote;
}

// Binary, whatever the descriptor was (a duplicate of standard error is a
// text one).
FILE *stream_of(int fd, bool write)
{
    _setmode(fd, _O_BINARY);
    return _fdopen(fd, write ? "wb" : "rb");
}

// ---- Under Wine on Linux ----
//
// A Windows program under Wine is a Linux process, and Wine hands it the
// Unix descriptor behind a handle (wine_server_handle_to_fd). What Windows'
// own interfaces cannot say of a handle that a Unix shell's redirection made
// (its volume) the descriptor says exactly: its device and inode, from the
// kernel itself, read-only. The kernel is asked directly (the system call
// instruction), only where Wine says it runs on Linux on this processor.

namespace {

typedef const char *(CDECL *HostVersion)(const char **sysname, const char **release);
typedef LONG(CDECL *HandleToFd)(HANDLE handle, unsigned access, int *unix_fd, unsigned *options);
typedef char *(CDECL *UnixFileName)(const wchar_t *dos_name);

// The export `name` of `module` as a function of type F, else null (through
// void (*)(), the one cast between function types that draws no warning).
template <class F>
F export_of(HMODULE module, const char *name)
{
    return module != NULL ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : NULL;
}

// wine_server_handle_to_fd where the process runs under Wine on Linux on a
// processor whose system calls are made here, else null.
HandleToFd wine_on_linux()
{
#if defined(__i386__) || defined(__x86_64__)
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const HostVersion host = export_of<HostVersion>(ntdll, "wine_get_host_version");
    const char *sysname = NULL, *release = NULL;
    if (host == NULL || (host(&sysname, &release), sysname == NULL) || strcmp(sysname, "Linux") != 0)
        return NULL;
    return export_of<HandleToFd>(ntdll, "wine_server_handle_to_fd");
#else
    return NULL;
#endif
}

// Linux's system calls, by number: the result, or minus the error.
long long linux_call(long long number, long long a, long long b = 0, long long c = 0)
{
    long long result = -38;  // ENOSYS
#if defined(__x86_64__)
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
#elif defined(__i386__)
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(long(number)), "b"(long(a)), "c"(long(b)), "d"(long(c)) : "memory");
    result = r;
#endif
    return result;
}

#if defined(__x86_64__)
const long long kClose = 3, kFstat = 5, kFcntl = 72, kReadlink = 89;
const size_t kInoAt = 8;  // in struct stat, st_dev at 0
#else
const long long kClose = 6, kFstat = 197, kFcntl = 221, kReadlink = 85;  // fstat64, fcntl64
const size_t kInoAt = 88;  // in struct stat64, st_dev at 0
#endif

// What the kernel says of a Unix descriptor.
struct UnixFile {
    unsigned long long device, inode;
};

bool unix_file_of_descriptor(int fd, UnixFile *file)
{
    alignas(8) unsigned char st[256];
    memset(st, 0, sizeof st);
    if (linux_call(kFstat, fd, reinterpret_cast<intptr_t>(st)) != 0)
        return false;
    memcpy(&file->device, st, sizeof file->device);
    memcpy(&file->inode, st + kInoAt, sizeof file->inode);
    return true;
}

// The Unix file behind `h`, under Wine on Linux.
bool unix_file_of(HANDLE h, UnixFile *file)
{
    const HandleToFd to_fd = wine_on_linux();
    int fd = -1;
    unsigned options = 0;
    if (to_fd == NULL || h == INVALID_HANDLE_VALUE || h == NULL || to_fd(h, 0, &fd, &options) != 0 || fd < 0)
        return false;
    const bool told = unix_file_of_descriptor(fd, file);
    linux_call(kClose, fd);  // a copy made for the caller
    return told;
}

}  // namespace

// A Unix shell that closed descriptor 0, 1 or 2 before it started Wine left
// the number free, and Wine's own files took it (its server's socket, a
// folder), so the standard handle Wine made from it reaches them. Those Wine
// marks close-on-exec; what a caller hands on never is, as it came through
// exec. The handle is Wine's own when its file is that descriptor's.
bool standard_is_wines_own(int fd)
{
    UnixFile handle, descriptor;
    if (!unix_file_of(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &handle))
        return false;
    const long long flags = linux_call(kFcntl, fd, 1);  // F_GETFD
    if (flags < 0 || (flags & 1) == 0 || !unix_file_of_descriptor(fd, &descriptor))
        return false;
    return descriptor.device == handle.device && descriptor.inode == handle.inode;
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

// Under Wine a handle that a Unix shell's redirection made is known by its
// index alone, and a file on a file system with no serial (a tmpfs) has
// volume 0: two files with one inode number on two such file systems then
// match. The Unix descriptors behind the two handles tell them apart, by
// device and inode, without a change to either file; where they cannot be
// had (no Wine, no Linux) the answer is untold.
Sameness one_file(int fd, int other)
{
    const FileId a = id_of(fd), b = id_of(other);
    if (!a.known || !b.known || a.index != b.index || a.index_high != b.index_high)
        return kOtherFiles;
    if (!a.any_volume && !b.any_volume && a.volume != 0 && b.volume != 0)
        return a.volume == b.volume ? kOneFile : kOtherFiles;
    UnixFile ua, ub;
    if (!unix_file_of(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &ua) ||
        !unix_file_of(reinterpret_cast<HANDLE>(_get_osfhandle(other)), &ub))
        return kUntold;
    return ua.device == ub.device && ua.inode == ub.inode ? kOneFile : kOtherFiles;
}

namespace {

// `path` with "." and ".." and repeated slashes taken out, as words.
std::string lexical(const std::string &path)
{
    std::string out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "..") {
            const size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            out += "/" + part;
        }
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

bool all_digits(const std::string &s, size_t from, size_t to)
{
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Whether the Unix folder `f` (lexical) is one whose entries name a process's
// descriptors: /dev/fd, /proc/self/fd, /proc/thread-self/fd, /proc/PID/fd,
// /proc/PID/task/TID/fd.
bool is_unix_descriptor_folder(const std::string &f)
{
    if (f == "/dev/fd" || f == "/proc/self/fd" || f == "/proc/thread-self/fd")
        return true;
    if (f.compare(0, 6, "/proc/") != 0 || f.size() < 9 || f.compare(f.size() - 3, 3, "/fd") != 0)
        return false;
    const size_t pid_end = f.find('/', 6);
    if (pid_end == f.size() - 3)
        return all_digits(f, 6, pid_end);
    if (!all_digits(f, 6, pid_end) && f.compare(6, pid_end - 6, "self") != 0)
        return false;
    if (f.compare(pid_end, 6, "/task/") != 0)
        return false;
    return all_digits(f, pid_end + 6, f.size() - 3);
}

}  // namespace

// Under Wine a path such as /dev/fd/3 (Z:\dev\fd\3) reaches the Unix names
// of descriptors, but Wine's server opens them: they are its descriptors,
// never the caller's. Every such name, and a link to one, is refused. The
// Unix path is Wine's own for the name, and its links are followed by hand.
int descriptor_named(const char *path)
{
    if (wine_on_linux() == NULL)
        return -1;
    const UnixFileName unix_name = export_of<UnixFileName>(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    const std::wstring wide = wide_of(path);
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(wide.c_str(), DWORD(sizeof full / sizeof full[0]), full, NULL);
    char *name = unix_name != NULL && n != 0 && n < sizeof full / sizeof full[0] ? unix_name(full) : NULL;
    if (name == NULL)
        return -1;
    std::string at = lexical(name);
    HeapFree(GetProcessHeap(), 0, name);
    for (int links = 0; links < 40; ++links) {
        if (at == "/dev/stdin" || at == "/dev/stdout" || at == "/dev/stderr")
            return kRefusedDescriptor;
        const size_t slash = at.rfind('/');
        const std::string folder = slash == 0 ? "/" : at.substr(0, slash);
        if (all_digits(at, slash + 1, at.size()) && is_unix_descriptor_folder(folder))
            return kRefusedDescriptor;
        char target[4096];
        const long long got = linux_call(kReadlink, reinterpret_cast<intptr_t>(at.c_str()),
                                         reinterpret_cast<intptr_t>(target), sizeof target - 1);
        if (got <= 0)
            return -1;
        target[got] = '\0';
        at = lexical(target[0] == '/' ? std::string(target) : folder + "/" + target);
    }
    return -1;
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
