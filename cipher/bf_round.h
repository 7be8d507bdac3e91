// The Blowfish round function and the unrolled 16-round network, inline for
// the transforms, the key schedule and the buffer routine, and the interleaved
// form of the network for runs of blocks. Internal to the core.
#ifndef QUARNEL_CIPHER_BF_ROUND_H
#define QUARNEL_CIPHER_BF_ROUND_H

#include "blowfish.h"

#include <string.h>

#if defined(__GNUC__)
#define BF_INLINE static inline __attribute__((always_inline))
#else
#define BF_INLINE static inline
#endif
#if defined(__GNUC__)
#define BF_INLINE_MEMBER inline __attribute__((always_inline))
#else
#define BF_INLINE_MEMBER inline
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
// The lanes are unrolled in the source, not left to the optimizer: BfLanes<N>
// names each lane's halves as members (`l` and `r` of lane 0, the rest in
// `next`), and every step is a template that recurses over the lanes at
// compile time. With no loop and no indexed array, each half is a scalar
// value after inlining at -O2 as at -O3, with GCC and clang alike; the
// structure never has its address taken, so it is not kept in memory.
//
// BF_LANES is N for the portable walk. Measured on an AMD EPYC core (Zen 3),
// as the walk's speed over 1 MiB divided by the serial single-block loop's,
// for 2, 3, 4, 5, 6 and 8 lanes (bench_lanes prints this sweep; enciphering
// shown, deciphering within 0.15):
//   x86-64 (g++ 12 -O3):                    1.7  2.3  3.1  3.1  3.2  2.7
//   x86-64 (clang 14 -O3, rounds looped):   1.6  2.0  2.4  2.5  2.4  2.4
//   32-bit x86 (MinGW g++ 12 -O3, on wine): 1.7  2.2  2.5  2.7  2.8  2.5
// (clang's serial loop is a sixth faster than GCC's, so its ratios read low.)
// With 32-bit x86's seven registers the halves of several lanes live on the
// stack from four lanes on; those spills hit the L1 cache and six lanes still
// run best, while at eight the spills cost more than the lanes gain. On
// x86-64 five and six are within the noise with GCC, and six serves both;
// clang's looped rounds (below) run 2% faster with five or eight lanes than
// with six, and get eight. Other
// targets are unmeasured and get a middle value. On x86 and x86-64 the buffer
// routine runs an assembly kernel instead where the processor has one
// (bf_kernels.h); this walk is the reference the kernels are tested against.
#if defined(__clang__) && (defined(__x86_64__) || defined(_M_X64))
enum { BF_LANES = 8 };
#elif defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
enum { BF_LANES = 6 };
#else
enum { BF_LANES = 4 };
#endif

template <int N>
struct BfLanes {
    uint32_t l, r;
    BfLanes<N - 1> next;
};
template <>
struct BfLanes<1> {
    uint32_t l, r;
};

BF_INLINE uint32_t bf_load_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

BF_INLINE void bf_store_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// N consecutive blocks of the layout at `p`, big-endian halves, in and out.
// The output swaps the halves back, as the single-block network does.
template <int N>
BF_INLINE void bf_lanes_load(BfLanes<N> &g, const unsigned char *p)
{
    g.l = bf_load_be32(p);
    g.r = bf_load_be32(p + 4);
    if constexpr (N > 1)
        bf_lanes_load(g.next, p + BF_BLOCK);
}

template <int N>
BF_INLINE void bf_lanes_store(const BfLanes<N> &g, unsigned char *p)
{
    bf_store_be32(p, g.r);
    bf_store_be32(p + 4, g.l);
    if constexpr (N > 1)
        bf_lanes_store(g.next, p + BF_BLOCK);
}

// The whitening of the left half, before the first round of every lane.
template <int N>
BF_INLINE void bf_lanes_whiten_l(const BlowfishContext *c, BfLanes<N> &g, int k)
{
    g.l ^= c->P[k];
    if constexpr (N > 1)
        bf_lanes_whiten_l(c, g.next, k);
}

// The whitening of the right half after the last round (which ends with the
// halves' roles traded, so the right half is the one output first).
template <int N>
BF_INLINE void bf_lanes_whiten_r(const BlowfishContext *c, BfLanes<N> &g, int k)
{
    g.r ^= c->P[k];
    if constexpr (N > 1)
        bf_lanes_whiten_r(c, g.next, k);
}

// Two rounds of every lane: subkey `k` into the right half, then `k2` into
// the left, lane by lane within each round.
template <int N>
BF_INLINE void bf_lanes_round_r(const BlowfishContext *c, BfLanes<N> &g, int k)
{
    BF_ROUND(g.r, g.l, k);
    if constexpr (N > 1)
        bf_lanes_round_r(c, g.next, k);
}

template <int N>
BF_INLINE void bf_lanes_round_l(const BlowfishContext *c, BfLanes<N> &g, int k)
{
    BF_ROUND(g.l, g.r, k);
    if constexpr (N > 1)
        bf_lanes_round_l(c, g.next, k);
}

#define BF_LANES_ROUNDS(k1, k2)          \
    bf_lanes_round_r(c, g, (k1));       \
    bf_lanes_round_l(c, g, (k2))

// The 16-round networks over every lane in place. On return `g.l` holds the
// second output half and `g.r` the first, as bf_lanes_store writes them.
//
// Two shapes of the same rounds. GCC schedules the sixteen rounds written out
// with every half in a register. clang 14's scheduler spreads the lanes' F
// functions across one another over so long a block that it spills the
// halves to the stack (about 570 spills and reloads in the six-lane walk,
// against none for GCC) and runs at 0.84x GCC's. With the rounds in a loop of
// eight pairs, which it must not unroll, each pass is a block of its own to
// schedule, the spills fall to about 70 and it runs at 0.89-0.90x GCC's; GCC
// runs the loop a per cent slower than the rounds written out. Setting
// BF_ROUNDS_LOOP to 0 or 1 builds either shape with either compiler.
#ifndef BF_ROUNDS_LOOP
#if defined(__clang__)
#define BF_ROUNDS_LOOP 1
#else
#define BF_ROUNDS_LOOP 0
#endif
#endif

#if BF_ROUNDS_LOOP
#if defined(__clang__)
#define BF_NO_UNROLL _Pragma("clang loop unroll(disable)")
#elif defined(__GNUC__)
#define BF_NO_UNROLL _Pragma("GCC unroll 1")
#else
#define BF_NO_UNROLL
#endif

template <int N>
BF_INLINE void bf_encipher_group(const BlowfishContext *c, BfLanes<N> &g)
{
    bf_lanes_whiten_l(c, g, 0);
    BF_NO_UNROLL
    for (int k = 1; k < 17; k += 2) {
        BF_LANES_ROUNDS(k, k + 1);
    }
    bf_lanes_whiten_r(c, g, 17);
}

template <int N>
BF_INLINE void bf_decipher_group(const BlowfishContext *c, BfLanes<N> &g)
{
    bf_lanes_whiten_l(c, g, 17);
    BF_NO_UNROLL
    for (int k = 16; k > 0; k -= 2) {
        BF_LANES_ROUNDS(k, k - 1);
    }
    bf_lanes_whiten_r(c, g, 0);
}
#else
template <int N>
BF_INLINE void bf_encipher_group(const BlowfishContext *c, BfLanes<N> &g)
{
    bf_lanes_whiten_l(c, g, 0);
    BF_LANES_ROUNDS(1, 2);   BF_LANES_ROUNDS(3, 4);
    BF_LANES_ROUNDS(5, 6);   BF_LANES_ROUNDS(7, 8);
    BF_LANES_ROUNDS(9, 10);  BF_LANES_ROUNDS(11, 12);
    BF_LANES_ROUNDS(13, 14); BF_LANES_ROUNDS(15, 16);
    bf_lanes_whiten_r(c, g, 17);
}

template <int N>
BF_INLINE void bf_decipher_group(const BlowfishContext *c, BfLanes<N> &g)
{
    bf_lanes_whiten_l(c, g, 17);
    BF_LANES_ROUNDS(16, 15); BF_LANES_ROUNDS(14, 13);
    BF_LANES_ROUNDS(12, 11); BF_LANES_ROUNDS(10, 9);
    BF_LANES_ROUNDS(8, 7);   BF_LANES_ROUNDS(6, 5);
    BF_LANES_ROUNDS(4, 3);   BF_LANES_ROUNDS(2, 1);
    bf_lanes_whiten_r(c, g, 0);
}
#endif

// The networks over N blocks given as arrays of halves, as Blowfish_encipher
// and Blowfish_decipher take them, for checking any lane count on its own.
template <int N>
BF_INLINE void bf_lanes_from_arrays(BfLanes<N> &g, const uint32_t *left, const uint32_t *right)
{
    g.l = left[0];
    g.r = right[0];
    if constexpr (N > 1)
        bf_lanes_from_arrays(g.next, left + 1, right + 1);
}

template <int N>
BF_INLINE void bf_lanes_to_arrays(const BfLanes<N> &g, uint32_t *left, uint32_t *right)
{
    left[0] = g.r;
    right[0] = g.l;
    if constexpr (N > 1)
        bf_lanes_to_arrays(g.next, left + 1, right + 1);
}

template <int N>
BF_INLINE void bf_encipher_lanes(const BlowfishContext *c, uint32_t left[N], uint32_t right[N])
{
    BfLanes<N> g;
    bf_lanes_from_arrays(g, left, right);
    bf_encipher_group(c, g);
    bf_lanes_to_arrays(g, left, right);
}

template <int N>
BF_INLINE void bf_decipher_lanes(const BlowfishContext *c, uint32_t left[N], uint32_t right[N])
{
    BfLanes<N> g;
    bf_lanes_from_arrays(g, left, right);
    bf_decipher_group(c, g);
    bf_lanes_to_arrays(g, left, right);
}

// One run of N consecutive blocks from `in` to `out`: every half is read
// before any byte is written, so `out` may overlap `in` in any way.
template <int N, bool Encrypt>
BF_INLINE void bf_run(const BlowfishContext *c, unsigned char *out, const unsigned char *in)
{
    BfLanes<N> g;
    bf_lanes_load(g, in);
    if constexpr (Encrypt)
        bf_encipher_group(c, g);
    else
        bf_decipher_group(c, g);
    bf_lanes_store(g, out);
}

// The portable runs: `bytes` (a multiple of N blocks) from `in` to `out`,
// forward, run by run. A kernel of bf_kernels.h takes this place in the walk.
template <int N, bool Encrypt>
struct BfPortableRuns {
    const BlowfishContext *c;
    BF_INLINE_MEMBER void operator()(unsigned char *out, const unsigned char *in,
                                     uint32_t bytes) const
    {
        const uint32_t run = N * BF_BLOCK;
        for (uint32_t k = 0; k < bytes; k += run)
            bf_run<N, Encrypt>(c, out + k, in + k);
    }
};

// The buffer routine's walk over `length` bytes (1 to 2^32 - 8), writing
// `length` rounded up to whole blocks: runs of N blocks through `runs`, then
// single blocks, then a short last block padded with zeros in an 8-byte local,
// wiped before return. It allocates nothing. Like memmove it walks forward
// when `out` lies at or before `in` and backward when after, so every input
// byte is read before the output reaches it, whatever the overlap: forward,
// `runs` gets all the runs at once; backward, one run at a time, last first.
template <int N, bool Encrypt, typename Runs>
void bf_walk_runs(const BlowfishContext *c, unsigned char *out, const unsigned char *in,
                  uint32_t length, const Runs &runs)
{
    const uint32_t run = N * BF_BLOCK;
    const uint32_t whole = length / BF_BLOCK * BF_BLOCK;  // bytes in whole blocks
    const uint32_t grouped = whole / run * run;           // bytes in whole runs
    const uint32_t rest = length - whole;
    unsigned char tail[BF_BLOCK] = {0};

    if (reinterpret_cast<uintptr_t>(out) <= reinterpret_cast<uintptr_t>(in)) {
        uint32_t k = grouped;
        if (grouped != 0)
            runs(out, in, grouped);
        for (; k < whole; k += BF_BLOCK)
            bf_run<1, Encrypt>(c, out + k, in + k);
        if (rest != 0) {
            memcpy(tail, in + whole, rest);
            bf_run<1, Encrypt>(c, out + whole, tail);
        }
    } else {
        if (rest != 0) {
            memcpy(tail, in + whole, rest);
            bf_run<1, Encrypt>(c, out + whole, tail);
        }
        // Counts of blocks and of runs that count down to zero drive this
        // walk, and the offset only addresses the blocks: GCC 12's
        // count-register pass (brct on s390x, CTR on PowerPC) gave the form
        // `for (k = whole; k > grouped;) { k -= BF_BLOCK; ... }` a trip count
        // of 1 when `grouped` was 0, leaving blocks unwritten. The forward
        // loop of BfPortableRuns counts up and is counted right; with six
        // lanes the count-down form runs no faster on x86-64, so it stays.
        uint32_t k = whole;
        for (uint32_t n = (whole - grouped) / BF_BLOCK; n != 0; --n) {
            k -= BF_BLOCK;
            bf_run<1, Encrypt>(c, out + k, in + k);
        }
        for (uint32_t n = grouped / run; n != 0; --n) {
            k -= run;
            runs(out + k, in + k, run);
        }
    }
    bf_wipe(tail, sizeof tail);
}

// The portable walk: bf_walk_runs with the interleaved C++ runs.
template <int N, bool Encrypt>
void bf_walk(const BlowfishContext *c, unsigned char *out, const unsigned char *in, uint32_t length)
{
    bf_walk_runs<N, Encrypt>(c, out, in, length, BfPortableRuns<N, Encrypt>{c});
}

#endif
