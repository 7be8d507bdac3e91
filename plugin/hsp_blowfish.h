/* hsp_blowfish.h: what a host application codes against to use the
 * blowfish.hpi plug-in of the quarnel kit. It stands alone (C89, C99 or C++,
 * no other header of the kit), and examples/sample_host.c shows it in use.
 *
 * LOADING AND BINDING. The host loads blowfish.hpi by path at run time
 * (LoadLibraryW on Windows, dlopen elsewhere) and binds the four exports by
 * name (GetProcAddress, dlsym) to pointers of type hsp_blowfish_fn. The names
 * are HSP_BLOWFISH_INIT_NAME and the three beside it, below: on 32-bit Windows
 * the stdcall-decorated names ("_hsp_blowfish_init@16" and so on), elsewhere,
 * 64-bit Windows included, the plain ones ("hsp_blowfish_init"). Every export
 * takes four pointer-sized integers and returns one; on 32-bit Windows the
 * callee removes them from the stack (stdcall, HSP_CALL), so a pointer of any
 * other type would unbalance the stack. An argument shown as "-" is ignored:
 * pass 0.
 *
 * THE HANDLE RULE. init returns the NEGATED address of the context it made;
 * encrypt, decrypt and clean take the address itself. So the handle a host
 * passes back is minus what init returned. Keep it in a pointer-sized integer
 * (intptr_t; never long, which is 32 bits on 64-bit Windows). The plug-in
 * keeps no list of contexts and does not check a handle beyond refusing 0.
 *
 * BUFFER ROOM. encrypt and decrypt rewrite the buffer in place in whole
 * 8-byte blocks: a buffer of `length` bytes must have room for `length`
 * rounded up to a multiple of 8 (HSP_BLOWFISH_ROOM), as that many bytes are
 * written. A short last block is completed with zero bytes before it is
 * enciphered, and deciphering gives those zero bytes back.
 *
 * THE ORDER. init once per key; any mix of encrypt and decrypt with its
 * handle; clean once, after which the handle must not be used. Contexts are
 * independent, and calls on different contexts may run at the same time, as
 * may encrypt and decrypt on one context; clean must not overlap another call
 * on the same context.
 *
 * THE CIPHER TEXT is the kit's: Blowfish in electronic-codebook mode, each
 * block's two 32-bit halves big-endian. The key bytes are used as passed, so
 * a buffer enciphered with a password's bytes deciphers with
 * "quarnel -d -p PASSWORD" (the password's first 56 bytes), and a file that
 * the tool enciphered deciphers here. */
#ifndef QUARNEL_PLUGIN_HSP_BLOWFISH_H
#define QUARNEL_PLUGIN_HSP_BLOWFISH_H

#include <stdint.h>

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define HSP_CALL __stdcall
#define HSP_BLOWFISH_DECORATED 1
#else
#define HSP_CALL
#define HSP_BLOWFISH_DECORATED 0
#endif

/* The export names to bind, for the platform being compiled for. */
#if HSP_BLOWFISH_DECORATED
#define HSP_BLOWFISH_INIT_NAME "_hsp_blowfish_init@16"
#define HSP_BLOWFISH_CLEAN_NAME "_hsp_blowfish_clean@16"
#define HSP_BLOWFISH_ENCRYPT_NAME "_hsp_blowfish_encrypt@16"
#define HSP_BLOWFISH_DECRYPT_NAME "_hsp_blowfish_decrypt@16"
#else
#define HSP_BLOWFISH_INIT_NAME "hsp_blowfish_init"
#define HSP_BLOWFISH_CLEAN_NAME "hsp_blowfish_clean"
#define HSP_BLOWFISH_ENCRYPT_NAME "hsp_blowfish_encrypt"
#define HSP_BLOWFISH_DECRYPT_NAME "hsp_blowfish_decrypt"
#endif

/* The room a buffer of `length` bytes needs: `length` rounded up to 8. */
#define HSP_BLOWFISH_ROOM(length) (((length) + 7) / 8 * 8)

#if defined(_WIN32)
#define HSP_EXPORT /* the plug-in's exports are named by its module definition file */
#elif defined(__GNUC__)
#define HSP_EXPORT __attribute__((visibility("default")))
#else
#define HSP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The type of every export, to which GetProcAddress's or dlsym's result is
 * cast. */
typedef intptr_t(HSP_CALL *hsp_blowfish_fn)(intptr_t, intptr_t, intptr_t, intptr_t);

/* ---- Context life ---- */

/* init(key, length, -, -): makes a context from the `length` bytes at address
 * `key`, which are read only during the call. Only the low 16 bits of the
 * length count, as a signed number whose magnitude is used, and at most 72
 * bytes are read.
 * Returns the NEGATED context address (the handle is minus this); 0 when
 * memory runs out; -1 when the length or its low 16 bits are 0. Neither 0 nor
 * -1 made a context. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_init(intptr_t key, intptr_t length, intptr_t, intptr_t);

/* clean(context, -, -, -): zeroes and releases the context at address
 * `context`. Returns 0; a context of 0 does nothing. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_clean(intptr_t context, intptr_t, intptr_t, intptr_t);

/* ---- Buffers ---- */

/* encrypt(buffer, length, context, -) and decrypt(buffer, length, context, -):
 * encipher or decipher the `length` bytes at address `buffer` in place with
 * the context at address `context`, writing HSP_BLOWFISH_ROOM(length) bytes.
 * The low 32 bits of `length` are a signed count, so one call takes less than
 * 2 GiB; split a larger buffer into calls of whole blocks. Nothing is
 * allocated, and no padding is removed.
 * Returns 0; or -1, with the buffer untouched, for a count of 0 or less or a
 * context of 0. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_encrypt(intptr_t buffer, intptr_t length, intptr_t context, intptr_t);
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_decrypt(intptr_t buffer, intptr_t length, intptr_t context, intptr_t);

#if defined(_WIN32)
/* The DLL's entry point (_LibMain@12 on 32-bit Windows, LibMain on 64-bit),
 * which Windows calls, never the host. It returns 1 for every reason and does
 * nothing else: the plug-in has no start-up or clean-up of its own. */
int HSP_CALL LibMain(void *module, unsigned long reason, void *reserved);
#endif

#ifdef __cplusplus
}
#endif

#endif
