// The machine kernels behind the buffer routine's walk, and the choice among
// them. Internal to the core; the tests and the benchmarks use it to run
// every kernel the machine has.
//
// A kernel transforms whole runs of its own number of lanes, forward, each run
// read before it is written, exactly as bf_run does for the portable walk; the
// walk in bf_round.h does the rest (the direction, the last few blocks, the
// padded last block). The portable walk is kernel 0 and runs everywhere.
#ifndef QUARNEL_CIPHER_BF_KERNELS_H
#define QUARNEL_CIPHER_BF_KERNELS_H

#include "blowfish.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BF_KERNEL_PORTABLE = 0,  /* the C++ walk of bf_round.h, BF_LANES lanes */
    BF_KERNEL_X86_64 = 1,    /* cipher/bf_lanes_x86_64.S: needs BMI1 and MOVBE */
    BF_KERNEL_I386 = 2,      /* cipher/bf_lanes_i386.S: any 32-bit x86 since the 486 */
    BF_KERNEL_COUNT = 3
};

/* A short name for kernel `k` (letters, digits and '_'), or null for a value
 * that names no kernel. */
const char *bf_kernel_name(int k);

/* The blocks kernel `k` transforms side by side (BF_LANES for the portable
 * walk), or 0 for a value that names no kernel. */
int bf_kernel_lanes(int k);

/* What the choice reads of a processor: the CPUID words that tell the
 * features a kernel needs, leaf 1's ECX (MOVBE is bit 22) and leaf 7
 * subleaf 0's EBX (BMI1 is bit 3), each 0 where the processor has no such
 * leaf. */
typedef struct {
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
} BfProcessor;

/* This processor's words, as CPUID gives them; both 0 in a build whose
 * kernels need no feature that CPUID tells. */
BfProcessor bf_processor_here(void);

/* Nonzero when kernel `k` is built in and a processor with the words `p` can
 * run it. */
int bf_kernel_runs_on(int k, const BfProcessor *p);

/* The kernel the buffer routine takes on a processor with the words `p`: the
 * fastest one built in that runs there. */
int bf_kernel_choose(const BfProcessor *p);

/* Nonzero when kernel `k` is built in and this processor can run it. */
int bf_kernel_runs(int k);

/* The kernel Blowfish_cipher_data uses: bf_kernel_choose for this processor,
 * from CPUID on the first call, the same on every call after. Safe to call
 * from several threads at once; it needs no start-up code. */
int bf_kernel_chosen(void);

/* Blowfish_cipher_data through kernel `k`, which must run here (see
 * bf_kernel_runs): the same contract, the same results. */
unsigned char *bf_cipher_data_kernel(int k, const BlowfishContext *context, unsigned char *out,
                                     const unsigned char *in, uint32_t length, int encrypt);

/* ---- The kernels themselves ----
 * Each transforms `runs` runs of its lanes (5 blocks on x86-64, 8 on 32-bit
 * x86) from `in` to `out`, forward; `out` may lie anywhere at or before `in`.
 * They keep nothing on the stack but pointers and counts, or wipe what else
 * they keep there before they return. */
enum { BF_X86_64_LANES = 5, BF_I386_LANES = 8 };
void bf_x86_64_encipher(const BlowfishContext *c, unsigned char *out, const unsigned char *in,
                        size_t runs);
void bf_x86_64_decipher(const BlowfishContext *c, unsigned char *out, const unsigned char *in,
                        size_t runs);
void bf_i386_encipher(const BlowfishContext *c, unsigned char *out, const unsigned char *in,
                      size_t runs);
void bf_i386_decipher(const BlowfishContext *c, unsigned char *out, const unsigned char *in,
                      size_t runs);

#ifdef __cplusplus
}
#endif

#endif
