// The Blowfish round function and the unrolled 16-round network, inline for
// the transforms, the key schedule and the buffer routine, and the interleaved
// form of the network for runs of blocks. Internal to the core.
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

// The same networks over N independent blocks at once, for the buffer
// routine. Electronic-codebook blocks do not depend on one another, so the
// rounds of N blocks are interleaved and the core overlaps their S-box loads
// instead of waiting on one chain of lookups.
//
// BF_LANES is N for the buffer routine. Measured on an AMD EPYC core at -O3,
// as the buffer routine's speed over 1 MiB divided by the serial single-block
// loop's, for 2, 3, 4, 5, 6 and 8 lanes:
//   x86-64 (g++ 12):                    1.6  2.2  2.6  2.9  2.9  2.6
//   32-bit x86 (MinGW g++ 12, on wine): 1.2  1.5  1.7  1.8  1.8  1.0-1.4
// With 32-bit x86's seven registers the halves of several lanes already live
// on the stack at 6, but those spills hit the L1 cache and the S-box loads stay
// the bottleneck; at 8 the spills win on both. Other targets are unmeasured
// and get a middle value.
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
enum { BF_LANES = 6 };
#else
enum { BF_LANES = 4 };
#endif

#define BF_ROUND_LANES(a, b, k)       \
    for (int j = 0; j < N; ++j)       \
        BF_ROUND(a[j], b[j], k)

template <int N>
BF_INLINE void bf_encipher_lanes(const BlowfishContext *c, uint32_t left[N], uint32_t right[N])
{
    uint32_t l[N], r[N];
    for (int j = 0; j < N; ++j) {
        l[j] = left[j] ^ c->P[0];
        r[j] = right[j];
    }
    BF_ROUND_LANES(r, l, 1);  BF_ROUND_LANES(l, r, 2);
    BF_ROUND_LANES(r, l, 3);  BF_ROUND_LANES(l, r, 4);
    BF_ROUND_LANES(r, l, 5);  BF_ROUND_LANES(l, r, 6);
    BF_ROUND_LANES(r, l, 7);  BF_ROUND_LANES(l, r, 8);
    BF_ROUND_LANES(r, l, 9);  BF_ROUND_LANES(l, r, 10);
    BF_ROUND_LANES(r, l, 11); BF_ROUND_LANES(l, r, 12);
    BF_ROUND_LANES(r, l, 13); BF_ROUND_LANES(l, r, 14);
    BF_ROUND_LANES(r, l, 15); BF_ROUND_LANES(l, r, 16);
    for (int j = 0; j < N; ++j) {
        left[j] = r[j] ^ c->P[17];
        right[j] = l[j];
    }
}

template <int N>
BF_INLINE void bf_decipher_lanes(const BlowfishContext *c, uint32_t left[N], uint32_t right[N])
{
    uint32_t l[N], r[N];
    for (int j = 0; j < N; ++j) {
        l[j] = left[j] ^ c->P[17];
        r[j] = right[j];
    }
    BF_ROUND_LANES(r, l, 16); BF_ROUND_LANES(l, r, 15);
    BF_ROUND_LANES(r, l, 14); BF_ROUND_LANES(l, r, 13);
    BF_ROUND_LANES(r, l, 12); BF_ROUND_LANES(l, r, 11);
    BF_ROUND_LANES(r, l, 10); BF_ROUND_LANES(l, r, 9);
    BF_ROUND_LANES(r, l, 8);  BF_ROUND_LANES(l, r, 7);
    BF_ROUND_LANES(r, l, 6);  BF_ROUND_LANES(l, r, 5);
    BF_ROUND_LANES(r, l, 4);  BF_ROUND_LANES(l, r, 3);
    BF_ROUND_LANES(r, l, 2);  BF_ROUND_LANES(l, r, 1);
    for (int j = 0; j < N; ++j) {
        left[j] = r[j] ^ c->P[0];
        right[j] = l[j];
    }
}

#endif
