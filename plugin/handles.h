// The plug-in's registry of live contexts: what a host's handle names, looked
// up without a lock on every encrypt and decrypt.
//
// On every build, 32-bit and 64-bit alike, a handle is a number that names a
// slot of a table, never an address. A handle is (serial << 16) | slot: the
// slot's index in its low 16 bits and, above them, a serial from 1 to 32767
// that counts every context made (and starts again at 1 after 32767), so a
// handle is at least 65536 and at most 2^31 - 1, and a cleaned handle is
// refused, not taken for a later context (in its slot, or at its address),
// until 32767 more contexts have been made. The first serial and the first
// slot of a load are drawn at its first init from the clock, the process and
// the table's addresses, so a handle kept across an unload and reload, or
// taken from another copy of the plug-in, names a context of this load only
// by a chance of about one in 2^19. At most 65536 contexts live at once.
//
// Adding and removing take one lock, held only to change the table, never
// while a key schedule or a transform runs. Finding takes none and writes
// nothing: slots live in chunks that never move while the plug-in is loaded,
// so a lookup racing with growth, with the removal of another handle or with
// the reuse of a slot gets the live context its handle names or null, never
// another context and never released memory. The table holds addresses, no
// key material. Its chunks are kept until unload (a slot is zeroed when its
// context is cleaned); at unload every context still live is wiped and
// released, and the chunks are zeroed and released with it.
#ifndef QUARNEL_PLUGIN_HANDLES_H
#define QUARNEL_PLUGIN_HANDLES_H

#include "blowfish.h"

#include <stdint.h>

typedef int32_t PluginHandle;  // (serial << 16) | slot

// The handle of `context`, now live, or 0 (nothing added) when the table is
// full or cannot grow.
PluginHandle handles_add(BlowfishContext *context);
// The context `handle` names, or null when it names none live. No lock.
BlowfishContext *handles_find(PluginHandle handle);
// Removes `handle` and returns its context, or null when it names none live;
// the caller finishes the context.
BlowfishContext *handles_remove(PluginHandle handle);
// Finishes every context still live and releases the table's chunks, as at
// unload. No other call may run meanwhile.
void handles_release_all();

#endif
