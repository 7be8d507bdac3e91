/* sample_host.c: a host application for the blowfish.hpi plug-in, in C89.
 * It loads the plug-in by path, binds its four exports, enciphers a buffer,
 * deciphers it back and checks every result. Build and run it:
 *   Debian:  cc -I/usr/include/quarnel sample_host.c -o sample_host
 *            ./sample_host /usr/lib/quarnel/blowfish.hpi
 *   Windows: i686-w64-mingw32-gcc -Iinclude examples/sample_host.c -o sample_host.exe
 *            (x86_64-w64-mingw32-gcc for the win64 zip), then sample_host blowfish.hpi */
#include "hsp_blowfish.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

static void *module;

static int fail(const char *what, const char *detail)
{
    fprintf(stderr, "sample_host: %s%s\n", what, detail);
    return EXIT_FAILURE;
}

/* The export `name`, or null. */
static hsp_blowfish_fn export_named(const char *name)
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

int main(int argc, char **argv)
{
    static const char key[] = "my secret";
    static const char text[] = "hello, host";        /* 11 bytes */
    char buffer[HSP_BLOWFISH_ROOM(sizeof text - 1)]; /* room for 16: two blocks are written */
    hsp_blowfish_fn init, clean, encrypt, decrypt;
    intptr_t made, handle;
    size_t i;
#if defined(_WIN32)
    wchar_t path[MAX_PATH];
#endif

    if (argc != 2)
        return fail("usage: sample_host PATH-TO-blowfish.hpi", "");
#if defined(_WIN32)
    /* A path in the ANSI code page; a host with a UTF-16 path passes it as it is. */
    if (MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH) == 0)
        return fail("path too long: ", argv[1]);
    module = LoadLibraryW(path);
#else
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
    if (module == NULL)
        return fail("cannot load ", argv[1]);
    init = export_named(HSP_BLOWFISH_INIT_NAME);
    clean = export_named(HSP_BLOWFISH_CLEAN_NAME);
    encrypt = export_named(HSP_BLOWFISH_ENCRYPT_NAME);
    decrypt = export_named(HSP_BLOWFISH_DECRYPT_NAME);
    if (!init || !clean || !encrypt || !decrypt)
        return fail("an export is missing from ", argv[1]);
    printf("loaded %s and bound %s and the three others\n", argv[1], HSP_BLOWFISH_INIT_NAME);

    /* init returns minus the context's address: the handle is its negation. */
    made = init((intptr_t)key, (intptr_t)strlen(key), 0, 0);
    if (made == 0)
        return fail("init: out of memory", "");
    if (made == -1)
        return fail("init: key length refused", "");
    handle = -made;

    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, text, sizeof text - 1);
    if (encrypt((intptr_t)buffer, (intptr_t)(sizeof text - 1), handle, 0) != 0)
        return fail("encrypt failed", "");
    printf("enciphered %u bytes into %u:", (unsigned)(sizeof text - 1), (unsigned)sizeof buffer);
    for (i = 0; i < sizeof buffer; ++i)
        printf(" %02x", (unsigned char)buffer[i]);
    printf("\n");
    if (memcmp(buffer, text, sizeof text - 1) == 0)
        return fail("encrypt left the text as it was", "");

    /* The whole rounded length back: the text and five zero bytes of padding. */
    if (decrypt((intptr_t)buffer, (intptr_t)sizeof buffer, handle, 0) != 0)
        return fail("decrypt failed", "");
    for (i = sizeof text - 1; i < sizeof buffer; ++i)
        if (buffer[i] != 0)
            return fail("decrypt gave no zero padding", "");
    if (memcmp(buffer, text, sizeof text - 1) != 0)
        return fail("the round trip changed the text", "");
    printf("deciphered back to \"%s\" and %u zero bytes\n", buffer,
           (unsigned)(sizeof buffer - (sizeof text - 1)));

    if (clean(handle, 0, 0, 0) != 0)
        return fail("clean failed", "");
#if defined(_WIN32)
    FreeLibrary((HMODULE)module);
#else
    dlclose(module);
#endif
    printf("round trip OK\n");
    return EXIT_SUCCESS;
}
