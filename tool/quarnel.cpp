// quarnel: enciphers (or, with -d, deciphers) a file or standard input to a
// file or standard output with a password, in 8-byte Blowfish blocks.
#include "blowfish.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// The leading '+' asks the parser to stop at the first non-option argument
// instead of permuting the arguments (the default of glibc and MinGW).
const char kOptions[] = "+dp:k:f:o:";

const size_t kPasswordBuffer = 448;
const size_t kKeyBytes = 56;  // how much of the password becomes the key

// Bytes moved through the cipher per call; a multiple of the block size.
const size_t kChunk = 64 * 1024;

[[noreturn]] void usage()
{
    puts("quarnel: [df] [-p passwd] [inputfile]");
    exit(1);
}

[[noreturn]] void open_failed(const char *path)
{
    fprintf(stderr, "quarnel: file open error %s\n", path);
    exit(1);
}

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

// Reads the first line of `file` as a password into `key`: the bytes before
// the first LF, less one CR just before it. Unbuffered and byte by byte, so
// nothing past the line is read and no stdio buffer keeps a copy; a line that
// does not fit the buffer is cut, as only its first 56 bytes count. Returns 0,
// or the errno of a read error with `key` unchanged.
int take_password_line(FILE *file, char key[kPasswordBuffer])
{
    char line[kPasswordBuffer];
    size_t length = 0;
    int c = EOF;
    setvbuf(file, NULL, _IONBF, 0);
    errno = 0;
    while (length < kPasswordBuffer - 1 && (c = getc(file)) != EOF && c != '\n')
        line[length++] = char(c);
    int error = 0;
    if (ferror(file))
        error = errno ? errno : EIO;
    else {
        if (c == '\n' && length > 0 && line[length - 1] == '\r')
            --length;
        line[length] = '\0';
        take_password(key, line);
    }
    bf_wipe(line, sizeof line);
    return error;
}

int fail(const char *what)
{
    fprintf(stderr, "quarnel: %s\n", what);
    return 1;
}

int fail_errno(const char *what, int error)
{
    if (error == 0)
        return fail(what);
    fprintf(stderr, "quarnel: %s: %s\n", what, strerror(error));
    return 1;
}

// Pushes `in` through the cipher to `out` in whole chunks. A short last block
// is zero-padded when enciphering; when deciphering it cannot be cipher text,
// so the whole blocks before it are written and the run fails. Returns the
// exit status; every failure has been reported.
int transform_stream(const BlowfishContext *context, FILE *in, FILE *out, int encrypt)
{
    // A chunk is already a large write; through the stream's own small buffer
    // each would become two writes, and every write costs the kernel a file
    // time update. Set before any output, so nothing buffered is lost.
    setvbuf(out, NULL, _IONBF, 0);

    // Transformed in place: a chunk is a whole number of blocks, so its
    // rounded length always fits, and one buffer keeps the working set small.
    unsigned char *chunk = static_cast<unsigned char *>(malloc(kChunk));
    int status = chunk == NULL ? fail("out of memory") : 0;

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
    free(chunk);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    int encrypt = 1;
    FILE *in = stdin;
    FILE *out = stdout;
    char key[kPasswordBuffer];
    bool password_given = false;

#if defined(_WIN32)
    // Text mode would turn CR LF into LF and stop reading at 0x1A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'd':
            encrypt = 0;
            break;
        case 'f':
            if ((in = fopen(optarg, "rb")) == NULL)
                open_failed(optarg);
            break;
        case 'o':
            if ((out = fopen(optarg, "wb")) == NULL)
                open_failed(optarg);
            break;
        case 'p':
            take_password(key, optarg);
            password_given = true;
            break;
        case 'k': {
            FILE *file = fopen(optarg, "rb");
            if (file == NULL)
                open_failed(optarg);
            const int error = take_password_line(file, key);
            fclose(file);
            if (error != 0)
                return fail_errno("read error", error);
            password_given = true;
            break;
        }
        default:
            usage();
        }
    }
    if (!password_given)
        usage();

    const size_t key_length = strlen(key);
    if (key_length == 0)
        return fail("empty password");
    BlowfishContext *context =
        InitializeBlowfish(reinterpret_cast<const unsigned char *>(key), int16_t(key_length));
    if (context == NULL)
        return fail("out of memory");

    int status = transform_stream(context, in, out, encrypt);
    FinishBlowfish(context);

    // A full disk may show only when the buffered output is flushed or closed.
    errno = 0;
    if (fclose(out) != 0 && status == 0)
        status = fail_errno("write error", errno);
    return status;
}
