// The Blowfish round function and the unrolled 16-round network, inline for
// the transforms, the key schedule and the buffer routine. Internal to the core.
#ifndef QUARNEL_CIPHER_BF_ROUND_H
#define QUARNEL_CIPHER_BF_ROUND_H

#include "blowfish.h"

#if defined(__GNUC__)
#define BF_INLINE static inline __attribute__((always_inline))
#else
#define BF_INLINE static inline
#endif

// F(x) = ((S0[a] + S1[b]) ^ S2[c]) + S3[d], the bytes of x from the top down.
BF_INLINE uint32_t bf_f(const BlowfishContext *c, uint32_t x)
{
    return ((c->S[0][x >> 24] + c->S[1][(x >> 16) & 0xFF]) ^ c->S[2][(x >> 8) & 0xFF]) +
           c->S[3][x & 0xFF];
}

// One round of the network with the next round's subkey folded in; the halves
// trade roles from one round to the next instead of being exchanged.
#define BF_ROUND(a, b, k) ((a) ^= bf_f(c, (b)) ^ c->P[k])

BF_INLINE void bf_encipher_block(const BlowfishContext *c, uint32_t *left, uint32_t *right)
{
    uint32_t l = *left, r = *right;
    l ^= c->P[0];
    BF_ROUND(r, l, 1);  BF_ROUND(l, r, 2);
    BF_ROUND(r, l, 3);  BF_ROUND(l, r, 4);
    BF_ROUND(r, l, 5);  BF_ROUND(l, r, 6);
    BF_ROUND(r, l, 7);  BF_ROUND(l, r, 8);
    BF_ROUND(r, l, 9);  BF_ROUND(l, r, 10);
    BF_ROUND(r, l, 11); BF_ROUND(l, r, 12);
    BF_ROUND(r, l, 13); BF_ROUND(l, r, 14);
    BF_ROUND(r, l, 15); BF_ROUND(l, r, 16);
    r ^= c->P[17];
    *left = r;
    *right = l;
}

BF_INLINE void bf_decipher_block(const BlowfishContext *c, uint32_t *left, uint32_t *right)
{
    uint32_t l = *left, r = *right;
    l ^= c->P[17];
    BF_ROUND(r, l, 16); BF_ROUND(l, r, 15);
    BF_ROUND(r, l, 14); BF_ROUND(l, r, 13);
    BF_ROUND(r, l, 12); BF_ROUND(l, r, 11);
    BF_ROUND(r, l, 10); BF_ROUND(l, r, 9);
    BF_ROUND(r, l, 8);  BF_ROUND(l, r, 7);
    BF_ROUND(r, l, 6);  BF_ROUND(l, r, 5);
    BF_ROUND(r, l, 4);  BF_ROUND(l, r, 3);
    BF_ROUND(r, l, 2);  BF_ROUND(l, r, 1);
    r ^= c->P[0];
    *left = r;
    *right = l;
}

#endif
