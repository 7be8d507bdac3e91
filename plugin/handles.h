// The plug-in's registry of live contexts: what a host's handle names, looked
// up without a lock on every encrypt and decrypt.
//
// Where addresses are wider than the 32 bits a host's handle holds, the handle
// is a number that names a slot of a table. A handle is (serial << 16) | slot:
// the slot's index in its low 16 bits and, above them, a serial from 1 to
// 32767 that counts every context made (and starts again at 1 after 32767),
// so a handle is at least 65536 and at most 2^31 - 1, and a cleaned handle is
// refused, not taken for the context that reuses its slot, until 32767 more
// contexts have been made. The first serial and the first slot of a load are
// drawn at its first init from the clock and the table's addresses, so a
// handle kept across an unload and reload, or taken from another copy of the
// plug-in, names a context of this load only by a chance of about one in
// 2^19. At most 65536 contexts live at once.
//
// On 32-bit builds the handle is the context's address, and the registry is
// a set of the live contexts' addresses: a handle that is not one of them is
// refused. An address that the allocator gives to a later context names that
// context again.
//
// Adding and removing take one lock, held only to change the registry, never
// while a key schedule or a transform runs. Finding takes none and writes
// nothing: slots and sets live in blocks that never move while the plug-in is
// loaded, so a lookup racing with growth, with the removal of another handle
// or with the reuse of a slot gets the live context its handle names or
// null, never another context and never released memory. The registry holds
// addresses, no key material. Its blocks are kept until unload (a slot is
// zeroed when its context is cleaned); at unload every context still live is
// wiped and released, and the blocks are zeroed and released with it.
#ifndef QUARNEL_PLUGIN_HANDLES_H
#define QUARNEL_PLUGIN_HANDLES_H

#include "blowfish.h"

#include <stdint.h>

#if INTPTR_MAX > INT32_MAX
#define QUARNEL_HANDLE_TABLE 1
typedef int32_t PluginHandle;  // (serial << 16) | slot
#else
typedef uintptr_t PluginHandle;  // the context's address
#endif

// The handle of `context`, now live, or 0 (nothing added) when the registry
// is full or cannot grow.
PluginHandle handles_add(BlowfishContext *context);
// The context `handle` names, or null when it names none live. No lock.
BlowfishContext *handles_find(PluginHandle handle);
// Removes `handle` and returns its context, or null when it names none live;
// the caller finishes the context.
BlowfishContext *handles_remove(PluginHandle handle);
// Finishes every context still live and releases the registry's blocks, as
// at unload. No other call may run meanwhile.
void handles_release_all();

#endif
