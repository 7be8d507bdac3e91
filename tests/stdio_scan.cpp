// A preloaded library (LD_PRELOAD) that watches, in any program, the blocks
// the C library allocates for itself as well as the program's own: FILE
// objects from fopen and fdopen, and the buffers of stdio streams. Secrets
// are given in QUARNEL_SCAN_SECRETS, separated by line feeds; it reports on
// standard error, with "stdio scan:" and the secret's number (from 1):
//   - a block released (free, realloc) that holds a secret;
//   - a block still held when the program exits that holds one;
//   - a stream opened for reading closed with data left in its buffer, the
//     one-byte buffer inside the FILE included, where an unbuffered stream
//     keeps the last byte it read.
// New blocks are handed out zeroed, so that what a block holds is what the
// program or the library put there. glibc only: it reaches the allocator
// through __libc_malloc and friends, and reads the FILE's own fields.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
}

namespace {

struct Block {
    void *p;
    size_t size;
};
const int kTracked = 4096;
Block blocks[kTracked];

char secrets[4096];
size_t secret_count;
const char *secret[16];
size_t secret_size[16];
bool configured;

void configure()
{
    if (configured)
        return;
    configured = true;
    const char *all = getenv("QUARNEL_SCAN_SECRETS");
    if (all == NULL || strlen(all) >= sizeof secrets)
        return;
    strcpy(secrets, all);
    for (char *s = secrets; *s != '\0' && secret_count < 16;) {
        char *end = strchr(s, '\n');
        secret[secret_count] = s;
        secret_size[secret_count++] = end ? size_t(end - s) : strlen(s);
        if (end == NULL)
            break;
        s = end + 1;
    }
}

void say(const char *what, size_t number)
{
    char line[128];
    const int n = snprintf(line, sizeof line, "stdio scan: %s secret %zu\n", what, number);
    if (write(2, line, size_t(n)) != n)
        abort();
}

void remember(void *p, size_t size)
{
    for (Block &b : blocks)
        if (b.p == NULL) {
            b = {p, size};
            return;
        }
    abort();  // a block that could not be watched must not escape the check
}

void scan(const void *p, size_t size, const char *what)
{
    configure();
    for (size_t i = 0; i < secret_count; ++i)
        if (secret_size[i] != 0 && memmem(p, size, secret[i], secret_size[i]) != NULL)
            say(what, i + 1);
}

void *track(void *p, size_t size)
{
    if (p == NULL)
        return p;
    memset(p, 0, size);
    remember(p, size);
    return p;
}

size_t untrack(void *p)
{
    for (Block &b : blocks)
        if (b.p == p && p != NULL) {
            const size_t size = b.size;
            b = {NULL, 0};
            return size;
        }
    return 0;
}

__attribute__((destructor)) void scan_at_exit()
{
    for (const Block &b : blocks)
        if (b.p != NULL)
            scan(b.p, b.size, "a block held at exit holds");
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size) { return track(__libc_malloc(size), size); }

__attribute__((visibility("default"))) void *calloc(size_t count, size_t size)
{
    return track(__libc_calloc(count, size), count * size);
}

__attribute__((visibility("default"))) void *realloc(void *p, size_t size)
{
    if (p == NULL)
        return malloc(size);
    const size_t old = untrack(p);
    if (old == 0)
        return __libc_realloc(p, size);  // not one of ours: nothing to watch
    void *q = __libc_malloc(size);
    if (q == NULL) {
        remember(p, old);  // still the caller's, as it was
        return NULL;
    }
    memset(q, 0, size);
    memcpy(q, p, old < size ? old : size);
    scan(p, old, "a block released holds");
    __libc_free(p);
    remember(q, size);
    return q;
}

__attribute__((visibility("default"))) void free(void *p)
{
    const size_t size = untrack(p);
    if (size != 0)
        scan(p, size, "a block released holds");
    __libc_free(p);
}

__attribute__((visibility("default"))) int fclose(FILE *stream)
{
    static int (*real_fclose)(FILE *);
    if (real_fclose == NULL)
        real_fclose = reinterpret_cast<int (*)(FILE *)>(dlsym(RTLD_NEXT, "fclose"));
    const int mode = fcntl(fileno(stream), F_GETFL);
    if (mode != -1 && (mode & O_ACCMODE) == O_RDONLY && stream->_IO_buf_base != NULL)
        for (const char *c = stream->_IO_buf_base; c < stream->_IO_buf_end; ++c)
            if (*c != 0) {
                static const char said[] = "stdio scan: a read stream closed with data in its buffer\n";
                if (write(2, said, sizeof said - 1) < 0)
                    abort();
                break;
            }
    return real_fclose(stream);
}

}  // extern "C"
