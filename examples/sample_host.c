/* sample_host.c: a host for the blowfish.hpi plug-in, in C89: loads it by path, binds its
 * exports, enciphers a buffer, deciphers it back, checks every result and cleans up.
 * Debian: cc -I/usr/include/quarnel sample_host.c; ./a.out /usr/lib/quarnel/blowfish.hpi
 * A Windows zip: i686-w64-mingw32-gcc (x86_64-... for win64) -Iinclude examples/sample_host.c;
 * a.exe blowfish.hpi */
#include "hsp_blowfish.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

static const char text[] = "hello, host"; /* 11 bytes and a NUL */
#define TEXT_LENGTH (sizeof text - 1)

static int fail(const char *what, const char *detail)
{
    fprintf(stderr, "sample_host: %s%s\n", what, detail);
    return EXIT_FAILURE;
}

/* The export `name` of `module`, or null. */
static hsp_blowfish_fn export_named(void *module, const char *name)
{
#if defined(_WIN32)
    return (hsp_blowfish_fn)(void (*)(void))GetProcAddress((HMODULE)module, name);
#else
    hsp_blowfish_fn fn;
    void *symbol = dlsym(module, name);
    memcpy(&fn, &symbol, sizeof fn); /* ISO C has no cast from void * to a function pointer */
    return fn;
#endif
}

/* Enciphers the text and deciphers it back with the context `handle`.
 * Deciphering takes whole blocks: the rounded length, never the text's. */
static int round_trip(hsp_blowfish_fn encrypt, hsp_blowfish_fn decrypt, intptr_t handle)
{
    char buffer[HSP_BLOWFISH_ROOM(TEXT_LENGTH)]; /* 16: two whole blocks are written */
    size_t i;
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, text, TEXT_LENGTH);
    if (encrypt((intptr_t)buffer, (intptr_t)TEXT_LENGTH, handle, 0) != 0)
        return fail("encrypt failed", "");
    printf("enciphered %u bytes into %u:", (unsigned)TEXT_LENGTH, (unsigned)sizeof buffer);
    for (i = 0; i < sizeof buffer; ++i)
        printf(" %02x", (unsigned char)buffer[i]);
    printf("\n");
    if (memcmp(buffer, text, TEXT_LENGTH) == 0)
        return fail("encrypt left the text as it was", "");
    /* The whole rounded length back: the text, then zero bytes of padding. */
    if (decrypt((intptr_t)buffer, (intptr_t)sizeof buffer, handle, 0) != 0)
        return fail("decrypt failed", "");
    for (i = TEXT_LENGTH; i < sizeof buffer; ++i)
        if (buffer[i] != 0)
            return fail("decrypt gave no zero padding", "");
    if (memcmp(buffer, text, TEXT_LENGTH) != 0)
        return fail("the round trip changed the text", "");
    printf("deciphered back to \"%s\" and %u zero bytes\n", buffer,
           (unsigned)(sizeof buffer - TEXT_LENGTH));
    return EXIT_SUCCESS;
}

int main(int argc, char **argv)
{
    static const char key[] = "my secret";
    hsp_blowfish_fn init, clean, encrypt, decrypt;
    intptr_t made;
    int status;
    void *module;
#if defined(_WIN32)
    wchar_t path[MAX_PATH]; /* a path in the ANSI code page; a UTF-16 one goes as it is */
#endif
    if (argc != 2)
        return fail("usage: sample_host PATH-TO-blowfish.hpi", "");
#if defined(_WIN32)
    module = NULL;
    if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH) != 0)
        module = LoadLibraryW(path);
#else
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
    if (module == NULL)
        return fail("cannot load ", argv[1]);
    init = export_named(module, HSP_BLOWFISH_INIT_NAME);
    clean = export_named(module, HSP_BLOWFISH_CLEAN_NAME);
    encrypt = export_named(module, HSP_BLOWFISH_ENCRYPT_NAME);
    decrypt = export_named(module, HSP_BLOWFISH_DECRYPT_NAME);
    status = EXIT_FAILURE;
    if (!init || !clean || !encrypt || !decrypt) {
        fail("an export is missing from ", argv[1]);
    } else {
        printf("loaded %s and bound %s and the three others\n", argv[1], HSP_BLOWFISH_INIT_NAME);
        /* init returns the handle negated: an opaque number naming the
         * context (65536 to 2^31 - 1 on every build, never its address) that
         * the other three exports take. */
        made = init((intptr_t)key, (intptr_t)strlen(key), 0, 0);
        if (made == 0 || made == -1) {
            fail(made == 0 ? "init: out of memory" : "init: key length refused", "");
        } else {
            status = round_trip(encrypt, decrypt, -made);
            if (clean(-made, 0, 0, 0) != 0)
                status = fail("clean failed", "");
        }
    }
#if defined(_WIN32)
    FreeLibrary((HMODULE)module);
#else
    dlclose(module);
#endif
    if (status == EXIT_SUCCESS)
        printf("round trip OK\n");
    return status;
}
