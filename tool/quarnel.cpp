// quarnel: enciphers (or, with -d, deciphers) a file or standard input to a
// file or standard output with a password, in 8-byte Blowfish blocks.
//
// The arguments are byte strings on every platform. On Windows the command
// line arrives as UTF-16 (wmain) and is carried in WTF-8, an exact encoding
// of any UTF-16 text, unpaired surrogates included; paths go back to UTF-16
// to be opened, and a -p password is converted to the ANSI code page, with no
// character left out or replaced by a look-alike.
#include "blowfish.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>
#endif

namespace {

// The leading '+' asks the parser to stop at the first non-option argument
// instead of permuting the arguments (the default of glibc and MinGW).
const char kOptions[] = "+dp:k:f:o:";

const size_t kPasswordBuffer = 448;
const size_t kKeyBytes = 56;  // how much of the password becomes the key

// Bytes moved through the cipher per call; a multiple of the block size.
const size_t kChunk = 64 * 1024;

int usage()
{
    puts("quarnel: [df] [-p passwd] [inputfile]");
    return 1;
}

// ---- The password ----

// The one place a password becomes the key, for -p and -k alike: strncpy's
// bounded copy into the 448-byte buffer (at most 448 bytes, the rest zero),
// then a terminator at byte 56. The key is the zero-terminated string left.
// Spelled out, as strncpy with a bound equal to the buffer draws a warning.
void take_password(char key[kPasswordBuffer], const char *password)
{
    size_t i = 0;
    for (; i < kPasswordBuffer && password[i] != '\0'; ++i)
        key[i] = password[i];
    memset(key + i, 0, kPasswordBuffer - i);
    key[kKeyBytes] = '\0';
}

// ---- Platform layer: messages, paths, file identity, the password's bytes ----

#if defined(_WIN32)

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

// Writes "quarnel: ", the three parts and a line feed to standard error. A
// console shows them through its wide interface, so every character of a path
// appears; a redirected standard error receives them in UTF-8.
void say(const char *text, const char *separator = "", const char *detail = "")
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
struct FileId {
    bool known;  // a file on disk
    unsigned long volume, high, low;
};

FileId id_of(int fd)
{
    FileId id = {false, 0, 0, 0};
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(h, &info))
        id = {true, info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return id;
}

bool same_file(const FileId &a, const FileId &b)
{
    return a.known && b.known && a.volume == b.volume && a.high == b.high && a.low == b.low;
}

// The key bytes of a -p argument: its characters in the ANSI code page, as a
// host's strings hold them. A character the code page cannot hold exactly
// would become '?' or a look-alike, so that distinct passwords gave one key;
// such a password is refused (false). `key` is written only on success.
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

#else

// Writes "quarnel: ", the three parts and a line feed to standard error.
void say(const char *text, const char *separator = "", const char *detail = "")
{
    fprintf(stderr, "quarnel: %s%s%s\n", text, separator, detail);
}

FILE *open_read(const char *path) { return fopen(path, "rb"); }

int open_write(const char *path) { return open(path, O_WRONLY | O_CREAT, 0666); }

bool empty_file(int fd) { return ftruncate(fd, 0) == 0; }

FILE *stream_of(int fd) { return fdopen(fd, "wb"); }

// A regular file is known by its device and inode, whatever the name that
// reached it (another spelling, a hard or a symbolic link); anything else (a
// terminal, a pipe, /dev/null) is never the same file.
struct FileId {
    bool known;  // a regular file
    dev_t device;
    ino_t inode;
};

FileId id_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {false, 0, 0};
    return {true, st.st_dev, st.st_ino};
}

bool same_file(const FileId &a, const FileId &b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

bool password_bytes(const char *argument, char key[kPasswordBuffer])
{
    take_password(key, argument);
    return true;
}

#endif

// ---- Messages ----

int fail(const char *what)
{
    say(what);
    return 1;
}

int fail_errno(const char *what, int error)
{
    if (error == 0)
        return fail(what);
    say(what, ": ", strerror(error));
    return 1;
}

int fail_path(const char *what, const char *path)
{
    say(what, " ", path);
    return 1;
}

// Reads the first line of `file` as a password into `key`: the bytes before
// the first LF, less one CR just before it. Byte by byte from the descriptor,
// so nothing past the line is read (a pipe's data stays for the input) and no
// stdio buffer ever holds a byte of it: even an unbuffered stream keeps the
// last byte it read in a one-byte buffer inside the FILE, which fclose frees
// unwiped. A line that does not fit the buffer is cut, as only its first 56
// bytes count. Returns 0, or the errno of a read error with `key` unchanged.
int take_password_line(FILE *file, char key[kPasswordBuffer])
{
    char line[kPasswordBuffer];
    size_t length = 0;
    char c = 0;
    int error = 0;
    const int fd = fileno(file);
    while (length < kPasswordBuffer - 1) {
        const int got = int(read(fd, &c, 1));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno ? errno : EIO;
        if (got <= 0 || c == '\n')
            break;
        line[length++] = c;
    }
    if (error == 0) {
        if (c == '\n' && length > 0 && line[length - 1] == '\r')
            --length;
        line[length] = '\0';
        take_password(key, line);
    }
    bf_wipe(line, sizeof line);
    bf_wipe(&c, sizeof c);
    return error;
}

// ---- The stream loop ----

// Pushes `in` through the cipher to `out` in whole chunks. A short last block
// is zero-padded when enciphering; when deciphering it cannot be cipher text,
// so the whole blocks before it are written and the run fails. Returns the
// exit status; every failure has been reported.
int transform_stream(const BlowfishContext *context, FILE *in, FILE *out, int encrypt)
{
    // Unbuffered both ways, set before any I/O: the input's stream buffer
    // would keep a copy of the plain text, and through the output's each
    // chunk would become two writes, each costing the kernel a file time
    // update. The loop moves whole chunks anyway.
    setvbuf(in, NULL, _IONBF, 0);
    setvbuf(out, NULL, _IONBF, 0);

    // Transformed in place: a chunk is a whole number of blocks, so its
    // rounded length always fits, and one buffer keeps the working set small.
    unsigned char *chunk = static_cast<unsigned char *>(malloc(kChunk));
    if (chunk == NULL)
        return fail("out of memory");

    int status = 0;
    while (status == 0) {
        // fread returns a short count only at end of input or on an error.
        const size_t got = fread(chunk, 1, kChunk, in);
        const int read_error = ferror(in) ? (errno ? errno : EIO) : 0;
        const size_t partial = got % BF_BLOCK;
        const size_t take = (partial != 0 && (read_error || !encrypt)) ? got - partial : got;

        if (take != 0) {
            if (Blowfish_cipher_data(context, chunk, chunk, uint32_t(take), encrypt) == NULL) {
                status = fail("out of memory");
                break;
            }
            const size_t rounded = (take + BF_BLOCK - 1) & ~size_t(BF_BLOCK - 1);
            if (fwrite(chunk, 1, rounded, out) != rounded) {
                status = fail_errno("write error", errno);
                break;
            }
        }
        if (read_error)
            status = fail_errno("read error", read_error);
        else if (take != got)
            status = fail("input is not a whole number of 8-byte blocks");
        if (got < kChunk)
            break;
    }
    bf_wipe(chunk, kChunk);
    free(chunk);
    return status;
}

// ---- The run ----

// What the options have chosen so far. `key` receives the password.
struct Run {
    int encrypt;
    FILE *in;
    FILE *out;
    char *key;
    bool password_given;
    FileId *key_files;  // every -k file read, which -o must not empty
    size_t key_file_count;
};

// -o: the file is opened without emptying it, so that it can be compared with
// the input and the key files first; writing onto one of them would destroy it
// while the run went on to report success.
int open_output(Run *run, const char *path)
{
    const int fd = open_write(path);
    if (fd < 0)
        return fail_path("file open error", path);
    const FileId id = id_of(fd);
    const char *refusal = same_file(id, id_of(fileno(run->in))) ? "output is the input file" : NULL;
    for (size_t i = 0; i < run->key_file_count && refusal == NULL; ++i)
        if (same_file(id, run->key_files[i]))
            refusal = "output is the key file";
    // Only a file can be emptied; a device or a pipe is written as it is.
    FILE *stream = NULL;
    if (refusal == NULL && (!id.known || empty_file(fd)))
        stream = stream_of(fd);
    if (stream == NULL) {
        close(fd);
        return fail_path(refusal ? refusal : "file open error", path);
    }
    run->out = stream;
    return 0;
}

int open_input(Run *run, const char *path)
{
    FILE *stream = open_read(path);
    if (stream == NULL)
        return fail_path("file open error", path);
    // Reading the output would read what this run has emptied or is writing.
    if (same_file(id_of(fileno(stream)), id_of(fileno(run->out)))) {
        fclose(stream);
        return fail_path("input is the output file", path);
    }
    run->in = stream;
    return 0;
}

int take_key_file(Run *run, const char *path)
{
    FILE *file = open_read(path);
    if (file == NULL)
        return fail_path("file open error", path);
    FileId *ids = static_cast<FileId *>(realloc(run->key_files, (run->key_file_count + 1) * sizeof *ids));
    if (ids == NULL) {
        fclose(file);
        return fail("out of memory");
    }
    run->key_files = ids;
    ids[run->key_file_count++] = id_of(fileno(file));
    const int error = take_password_line(file, run->key);
    fclose(file);
    if (error != 0)
        return fail_errno("read error", error);
    run->password_given = true;
    return 0;
}

int take_argument_password(Run *run, char *argument)
{
    const bool exact = password_bytes(argument, run->key);
    // The argument is overwritten where it stands, so that it leaves the
    // process listing (/proc/PID/cmdline) once it has been copied.
    bf_wipe(argument, strlen(argument));
    if (!exact)
        return fail("the password has characters that the ANSI code page cannot hold; "
                    "give it with -k from a file");
    run->password_given = true;
    return 0;
}

// Acts on the options in order. Returns 0 when a run is set up, else the exit
// status, every failure reported.
int take_options(Run *run, int argc, char **argv)
{
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        int status = 0;
        switch (option) {
        case 'd':
            run->encrypt = 0;
            break;
        case 'f':
            status = open_input(run, optarg);
            break;
        case 'o':
            status = open_output(run, optarg);
            break;
        case 'p':
            status = take_argument_password(run, optarg);
            break;
        case 'k':
            status = take_key_file(run, optarg);
            break;
        default:
            status = usage();
        }
        if (status != 0)
            return status;
    }
    return run->password_given ? 0 : usage();
}

// Acts on the options, then runs the stream loop. Returns the exit status;
// `key` holds the password on return and is the caller's to wipe.
int quarnel(int argc, char **argv, char key[kPasswordBuffer])
{
#if defined(_WIN32)
    // Text mode would turn CR LF into LF and stop reading at 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    Run run = {1, stdin, stdout, key, false, NULL, 0};
    int status = take_options(&run, argc, argv);
    free(run.key_files);
    if (status != 0)
        return status;

    const size_t key_length = strlen(key);
    if (key_length == 0)
        return fail("empty password");
    BlowfishContext *context =
        InitializeBlowfish(reinterpret_cast<const unsigned char *>(key), int16_t(key_length));
    if (context == NULL)
        return fail("out of memory");

    status = transform_stream(context, run.in, run.out, run.encrypt);
    FinishBlowfish(context);

    // A full disk may show only when the buffered output is flushed or closed.
    errno = 0;
    if (fclose(run.out) != 0 && status == 0)
        status = fail_errno("write error", errno);
    return status;
}

}  // namespace

#if defined(_WIN32)

// The command line in UTF-16, split by the C runtime's own rules; no argument
// passes through a code-page conversion on the way in.
int wmain(int argc, wchar_t **wargv)
{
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

#else

int main(int argc, char **argv)
{
    char key[kPasswordBuffer];
    const int status = quarnel(argc, argv, key);
    bf_wipe(key, sizeof key);
    return status;
}

#endif
