// The buffer routine, which fixes the cipher-text layout, and the wipe helper.
#include "blowfish.h"
#include "bf_round.h"

#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Largest length whose rounding up to whole blocks still fits in 32 bits.
const uint32_t kMaxLength = UINT32_MAX & ~uint32_t(BF_BLOCK - 1);

}  // namespace

extern "C" {

void bf_wipe(void *p, size_t size)
{
#if defined(_WIN32)
    SecureZeroMemory(p, size);
#elif defined(__GNUC__)
    memset(p, 0, size);
    // The compiler must assume the asm reads the zeroed memory, so the
    // memset is not a dead store even right before free() or return.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (size--)
        *v++ = 0;
#endif
}

unsigned char *Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                    const unsigned char *in, uint32_t length, int encrypt)
{
    if (length == 0 || length > kMaxLength)
        return NULL;
    if (encrypt)
        bf_walk<BF_LANES, true>(context, out, in, length);
    else
        bf_walk<BF_LANES, false>(context, out, in, length);
    return out;
}

}  // extern "C"
