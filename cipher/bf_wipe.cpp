// The wipe helper. In a file of its own, so that every caller in the core
// reaches it through the linker: the seam build of the tests wraps it
// (--wrap=bf_wipe) to log each wipe, which a call inlined within one file
// would escape.
#include "blowfish.h"

#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

extern "C" {

void bf_wipe(void *p, size_t size)
{
#if defined(_WIN32)
    SecureZeroMemory(p, size);
#elif defined(__GNUC__)
    memset(p, 0, size);
    // The compiler must assume the asm reads the zeroed memory, so the
    // memset is not a dead store even right before free() or return, nor
    // once link-time optimisation has inlined this into the caller.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (size--)
        *v++ = 0;
#endif
}

}  // extern "C"
