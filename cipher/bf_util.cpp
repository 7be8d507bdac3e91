// The buffer routine, which fixes the cipher-text layout, and the wipe helper.
#include "blowfish.h"
#include "bf_round.h"

#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Largest length whose rounding up to whole blocks still fits in 32 bits.
const uint32_t kMaxLength = UINT32_MAX & ~uint32_t(BF_BLOCK - 1);

inline uint32_t load_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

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
    const uint32_t rounded = (length + BF_BLOCK - 1) & ~uint32_t(BF_BLOCK - 1);

    // Copying the whole input first lets `out` overlap `in`; the zero fill
    // is the padding of a short last block.
    unsigned char *work = static_cast<unsigned char *>(calloc(rounded, 1));
    if (work == NULL)
        return NULL;
    memcpy(work, in, length);

    // Whole runs of BF_LANES blocks go through the interleaved network, the
    // last few blocks one at a time; both give the same bytes for a block.
    const uint32_t run = BF_LANES * BF_BLOCK;
    uint32_t l[BF_LANES] = {0}, r[BF_LANES] = {0};
    uint32_t k = 0;
    for (; rounded - k >= run; k += run) {
        for (int j = 0; j < BF_LANES; ++j) {
            l[j] = load_be32(work + k + j * BF_BLOCK);
            r[j] = load_be32(work + k + j * BF_BLOCK + 4);
        }
        if (encrypt)
            bf_encipher_lanes<BF_LANES>(context, l, r);
        else
            bf_decipher_lanes<BF_LANES>(context, l, r);
        for (int j = 0; j < BF_LANES; ++j) {
            store_be32(out + k + j * BF_BLOCK, l[j]);
            store_be32(out + k + j * BF_BLOCK + 4, r[j]);
        }
    }
    for (; k < rounded; k += BF_BLOCK) {
        l[0] = load_be32(work + k);
        r[0] = load_be32(work + k + 4);
        if (encrypt)
            Blowfish_encipher(context, &l[0], &r[0]);
        else
            Blowfish_decipher(context, &l[0], &r[0]);
        store_be32(out + k, l[0]);
        store_be32(out + k + 4, r[0]);
    }

    bf_wipe(l, sizeof l);
    bf_wipe(r, sizeof r);
    bf_wipe(work, rounded);
    free(work);
    return out;
}

}  // extern "C"
