/* hsp_blowfish.h: what a host application codes against to use the
 * blowfish.hpi plug-in of the quarnel kit. It stands alone (C89, C99 or C++,
 * no other header of the kit), and examples/sample_host.c shows it in use.
 * HSP scripts, the plug-in's first hosts, use blowfish.as instead, the HSP
 * header that declares the same four exports for HSP's runtimes.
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
 * THE HANDLE RULE. init returns the NEGATED handle of the context it made;
 * encrypt, decrypt and clean take the handle itself. So the handle a host
 * passes back is minus what init returned. The handle is opaque; keep it in
 * a pointer-sized integer (intptr_t; never long, which is 32 bits on 64-bit
 * Windows). On every build, 32-bit and 64-bit alike, it is a number from
 * 65536 to 2^31 - 1 naming a slot in a table the plug-in keeps, never an
 * address, so that it fits a host's 32-bit int (HSP's runtimes keep their
 * integers 32-bit) and init's result is always negative: only its low 32
 * bits count. A handle that names no live context (0, cleaned, never issued)
 * gets -1 from encrypt and decrypt and does nothing in clean. A cleaned
 * handle is not given out again until 32767 more contexts have been made,
 * however the allocator reuses the cleaned context's memory, so a stale one
 * is refused, not taken for a newer context; each load of the plug-in (and
 * each copy loaded at once) starts its handles at a point of its own, so a
 * handle kept across an unload names a context of the next load only by a
 * chance of about one in 2^19. At most 65536 contexts live at once; init
 * returns 0 beyond.
 *
 * BUFFER ROOM. encrypt and decrypt rewrite the buffer in place in whole
 * 8-byte blocks: a buffer of `length` bytes must have room for `length`
 * rounded up to a multiple of 8 (HSP_BLOWFISH_ROOM), as that many bytes are
 * written. A short last block is completed with zero bytes before it is
 * enciphered, and deciphering gives those zero bytes back. Cipher text is
 * whole blocks: decrypt refuses a length that is not a multiple of 8.
 *
 * THE ORDER. init once per key; any mix of encrypt and decrypt with its
 * handle; clean once, after which the handle must not be used. Contexts are
 * independent, and calls on different contexts may run at the same time, as
 * may encrypt and decrypt on one context; clean must not overlap another call
 * on the same context. encrypt and decrypt look their handle up without a
 * lock and write nothing shared, so calls on different contexts never wait
 * for each other; init and clean take one lock, only while the plug-in's
 * registry of handles changes, never during a key schedule. The registry
 * holds no key material; its memory is kept, zeroed where contexts were
 * cleaned, until unload (FreeLibrary, dlclose), when it is released and the
 * contexts still live are wiped and released.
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
 * Returns the NEGATED handle (the handle is minus this, 65536 or more); 0
 * when memory runs out or 65536 contexts are live; -1
 * when the length or its low 16 bits are 0. Neither 0 nor -1 made a
 * context. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_init(intptr_t key, intptr_t length, intptr_t, intptr_t);

/* clean(handle, -, -, -): zeroes and releases the context `handle` names,
 * after which the handle is dead. Returns 0; a handle naming no live context
 * (0, cleaned already, never issued) does nothing. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_clean(intptr_t handle, intptr_t, intptr_t, intptr_t);

/* ---- Buffers ---- */

/* encrypt(buffer, length, handle, -) and decrypt(buffer, length, handle, -):
 * encipher or decipher the `length` bytes at address `buffer` in place with
 * the context `handle` names, writing HSP_BLOWFISH_ROOM(length) bytes. The
 * low 32 bits of `length` are a signed count, so one call takes less than
 * 2 GiB; split a larger buffer into calls of whole blocks. Nothing is
 * allocated, and no padding is removed.
 * Returns 0; or -1, with the buffer untouched, for a count of 0 or less, for
 * decrypt a count that is not a multiple of 8 (a cut block), or a handle
 * naming no live context. */
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_encrypt(intptr_t buffer, intptr_t length, intptr_t handle, intptr_t);
HSP_EXPORT intptr_t HSP_CALL hsp_blowfish_decrypt(intptr_t buffer, intptr_t length, intptr_t handle, intptr_t);

#if defined(_WIN32)
/* The DLL's entry point (_LibMain@12 on 32-bit Windows, LibMain on 64-bit),
 * which Windows calls, never the host. It returns 1 for every reason and does
 * nothing else but, at FreeLibrary, release the registry of handles and
 * wipe and release the contexts left in it. */
int HSP_CALL LibMain(void *module, unsigned long reason, void *reserved);
#endif

#ifdef __cplusplus
}
#endif

#endif
