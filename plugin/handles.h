// The plug-in's table of contexts, on builds whose addresses are wider than
// the 32 bits a host's handle holds: a handle is a small positive number that
// names a slot, and the table maps it to the context. 32-bit builds have no
// table; their handle is the context's address.
//
// A handle is (serial << 16) | slot: the slot's index in its low 16 bits and,
// above them, a serial from 1 to 32767 that counts every context made (and
// starts again at 1 after 32767), so a handle is at least 65536 and at most
// 2^31 - 1, and a cleaned handle is refused, not taken for the context that
// reuses its slot, until 32767 more contexts have been made. At most 65536
// contexts live at once.
//
// One lock guards the table; it is held only to add, find or remove a slot,
// never while a key schedule or a transform runs. The table holds pointers,
// no key material; a slot is zeroed when its context is cleaned, the table
// is released (all zeros) when its last context is, and at unload every
// context still live is wiped and released with the table.
#ifndef QUARNEL_PLUGIN_HANDLES_H
#define QUARNEL_PLUGIN_HANDLES_H

#include "blowfish.h"

#include <stdint.h>

#if INTPTR_MAX > INT32_MAX
#define QUARNEL_HANDLE_TABLE 1

// The handle of a new slot holding `context`, or 0 (nothing added) when the
// table is full or cannot grow.
int32_t handles_add(BlowfishContext *context);
// The context `handle` names, or null when it names none live.
BlowfishContext *handles_find(int32_t handle);
// Removes `handle`'s slot and returns its context, or null when it names
// none live; the caller finishes the context.
BlowfishContext *handles_remove(int32_t handle);
// Finishes every context still in the table and releases the table.
void handles_release_all();
#endif

#endif
