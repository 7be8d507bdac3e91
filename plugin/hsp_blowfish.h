/* The exports of the blowfish.hpi plug-in, for hosts that load it at run time.
 *
 * Every export takes four pointer-sized integers and returns one. A context is
 * referred to by its address: hsp_blowfish_init returns the NEGATED address,
 * and the other exports take the address itself, so a caller passes back the
 * negation of what init returned. On 32-bit Windows the exports are stdcall
 * and listed under the decorated names _hsp_blowfish_init@16 and so on;
 * elsewhere, 64-bit Windows included, under the plain names.
 *
 * On a 64-bit host the handle needs all 64 bits: keep it in a pointer-sized
 * integer (intptr_t; not long, which is 32 bits on Windows). Lengths are
 * 32-bit values whatever the width of the argument, so one call takes less
 * than 2 GiB.
 *
 * Buffers are rewritten in place in the kit's cipher-text layout (8-byte
 * blocks, big-endian halves, a short last block zero-padded): a buffer of
 * `length` bytes needs room for `length` rounded up to a multiple of 8. */
#ifndef QUARNEL_PLUGIN_HSP_BLOWFISH_H
#define QUARNEL_PLUGIN_HSP_BLOWFISH_H

#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define HSP_CALL __stdcall
#elif defined(_WIN32) && defined(_M_IX86)
#define HSP_CALL __stdcall
#else
#define HSP_CALL
#endif

#if defined(_WIN32)
#define HSP_EXPORT /* named by the module definition file */
#else
#define HSP_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The type of every export, for hosts that bind them by name. */
typedef intptr_t(HSP_CALL *hsp_blowfish_fn)(intptr_t, intptr_t, intptr_t, intptr_t);

/* Makes a context from `length` key bytes at `key`; only the low 16 bits of the
 * length count, as a signed number whose magnitude is used (at most 72 bytes
 * are read). Returns the negated context address, 0 when memory runs out, or
 * -1 when the length or its low 16 bits are 0. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_init(intptr_t key, intptr_t length, intptr_t, intptr_t);

/* Zeroes and releases the context at address `context`. Returns 0; a null
 * address does nothing. The context must not be used afterwards. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_clean(intptr_t context, intptr_t, intptr_t, intptr_t);

/* Enciphers or deciphers `length` bytes at `buffer` in place with the context
 * at address `context`, writing `length` rounded up to a multiple of 8 bytes.
 * The low 32 bits of `length` are a signed count. Allocates nothing, so any
 * buffer the host could allocate can be transformed. Returns 0, or -1 with
 * the buffer untouched for a count of 0 or less or a null context.
 * Deciphering removes no padding. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_encrypt(intptr_t buffer, intptr_t length, intptr_t context, intptr_t);
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_decrypt(intptr_t buffer, intptr_t length, intptr_t context, intptr_t);

#if defined(_WIN32)
/* The DLL's entry point, exported as _LibMain@12 on 32-bit Windows and as
 * LibMain on 64-bit. Returns 1
 * for every reason and does nothing else: it replaces the C runtime's DLL
 * start-up, so the plug-in has no static objects to construct. */
int HSP_CALL LibMain(void *module, unsigned long reason, void *reserved);
#endif

#ifdef __cplusplus
}
#endif

#endif
