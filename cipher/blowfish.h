/* The cipher core: Blowfish (64-bit block, 16 rounds, key-dependent S-boxes)
 * over a heap-allocated context, and the buffer routine that fixes the kit's
 * cipher-text layout.
 *
 * Cipher-text layout: a plain run of 8-byte blocks, each enciphered on its own
 * (electronic codebook), with no header, length field or padding marker.
 * Within a block, bytes 0-3 are the left half and bytes 4-7 the right half,
 * both big-endian, so the layout does not depend on the machine's byte order.
 * A short last block is completed with zero bytes; deciphering returns them.
 *
 * Usable from C and C++; every name has C linkage. */
#ifndef QUARNEL_CIPHER_BLOWFISH_H
#define QUARNEL_CIPHER_BLOWFISH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BF_ROUNDS = 16,
    BF_P_WORDS = BF_ROUNDS + 2,  /* 16 round subkeys and 2 whitening words */
    BF_S_BOXES = 4,
    BF_S_WORDS = 256,
    BF_BLOCK = 8,                /* bytes in a block */
    BF_KEY_MAX = 4 * BF_P_WORDS  /* key bytes the schedule can read: 72 */
};

/* The key-dependent state, one contiguous heap block whose address identifies
 * it. Words are in the machine's native order; it is never written out. */
typedef struct BlowfishContext {
    uint32_t P[BF_P_WORDS];
    uint32_t S[BF_S_BOXES][BF_S_WORDS];
} BlowfishContext;

/* The standard initial tables: the first 1042 words of the hexadecimal
 * expansion of the fractional part of pi, P first, then S-boxes 0 to 3. */
extern const uint32_t bf_P[BF_P_WORDS];
extern const uint32_t bf_S[BF_S_BOXES][BF_S_WORDS];

/* ---- Context life ---- */

/* Builds a context from `length` key bytes (any byte values, no terminator).
 * A negative count acts as its magnitude (-32768 as 32768); only the first 72
 * bytes are ever read, and only during the call. Returns null, allocating
 * nothing, for a count of 0 or when memory runs out. Release the result with
 * FinishBlowfish exactly once. */
BlowfishContext *InitializeBlowfish(const unsigned char *key, int16_t length);

/* Overwrites every word of the context with zero, then frees it. The pointer
 * is not checked. */
void FinishBlowfish(BlowfishContext *context);

/* ---- Block transforms ---- */

/* Enciphers one block in place: `left` and `right` hold the block's halves as
 * numbers and receive the result. Reads the context only; allocates nothing. */
void Blowfish_encipher(const BlowfishContext *context, uint32_t *left, uint32_t *right);

/* The exact inverse of Blowfish_encipher, with the same arguments. */
void Blowfish_decipher(const BlowfishContext *context, uint32_t *left, uint32_t *right);

/* ---- Buffers ---- */

/* Enciphers (`encrypt` nonzero) or deciphers `length` bytes of `in` into `out`
 * in the layout above. `out` needs room for `length` rounded up to a multiple
 * of 8, all of which is written; it may overlap `in` in any way (in place,
 * ahead, behind), with the same result as from a separate buffer. Deciphering
 * removes no padding. Allocates nothing. Returns `out`, or null with `out`
 * untouched when `length` is 0 or rounding it up would pass 2^32 - 1. The
 * context and the pointers are not checked. */
unsigned char *Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                    const unsigned char *in, uint32_t length, int encrypt);

/* ---- Secrets ---- */

/* Sets `size` bytes at `p` to zero in a way the optimizer may not remove, for
 * memory that held keys or data and is about to be released. */
void bf_wipe(void *p, size_t size);

#ifdef __cplusplus
}
#endif

#endif
