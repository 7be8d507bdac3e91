#include "handles.h"

#if defined(QUARNEL_HANDLE_TABLE)

#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

struct Slot {
    BlowfishContext *context;  // null: the slot is free
    int32_t handle;
};

const unsigned kSlotBits = 16;
const uint32_t kMaxSlots = uint32_t(1) << kSlotBits;
const uint32_t kMaxSerial = 32767;  // the serial fills bits 16 to 30
const uint32_t kFirstCapacity = 16;

// Statically initialised: the plug-in has no start-up code to run.
#if defined(_WIN32)
SRWLOCK lock = SRWLOCK_INIT;
void acquire() { AcquireSRWLockExclusive(&lock); }
void release() { ReleaseSRWLockExclusive(&lock); }
#else
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
void acquire() { pthread_mutex_lock(&lock); }
void release() { pthread_mutex_unlock(&lock); }
#endif

Slot *slots;        // capacity slots, or null
uint32_t capacity;  // a power of two up to kMaxSlots
uint32_t live;      // slots in use
uint32_t cursor;    // where the search for a free slot starts: slots are reused in turn
uint32_t serial;    // the last serial given out

// The slot `handle` names, with the lock held; null when none live.
Slot *slot_of(int32_t handle)
{
    if (handle < int32_t(kMaxSlots))  // no serial: 0, a failure value, garbage
        return nullptr;
    const uint32_t index = uint32_t(handle) & (kMaxSlots - 1);
    if (index >= capacity || slots[index].context == nullptr || slots[index].handle != handle)
        return nullptr;
    return &slots[index];
}

// Doubles the table when three quarters are in use, so that a free slot is
// found in a few steps. Returns false when there is no room for another slot.
bool make_room()
{
    if (slots != nullptr && live * 4 < capacity * 3)
        return true;
    if (capacity == kMaxSlots)
        return live < capacity;
    const uint32_t grown = capacity == 0 ? kFirstCapacity : capacity * 2;
    Slot *table = static_cast<Slot *>(calloc(grown, sizeof(Slot)));
    if (table == nullptr)
        return slots != nullptr && live < capacity;
    if (slots != nullptr) {
        memcpy(table, slots, capacity * sizeof(Slot));
        bf_wipe(slots, capacity * sizeof(Slot));
        free(slots);
    }
    slots = table;
    capacity = grown;
    return true;
}

}  // namespace

int32_t handles_add(BlowfishContext *context)
{
    acquire();
    int32_t handle = 0;
    if (make_room()) {
        uint32_t index = cursor % capacity;
        while (slots[index].context != nullptr)
            index = (index + 1) % capacity;
        cursor = index + 1;
        serial = serial % kMaxSerial + 1;
        handle = int32_t(serial << kSlotBits | index);
        slots[index].context = context;
        slots[index].handle = handle;
        ++live;
    }
    release();
    return handle;
}

BlowfishContext *handles_find(int32_t handle)
{
    acquire();
    const Slot *s = slot_of(handle);
    BlowfishContext *context = s != nullptr ? s->context : nullptr;
    release();
    return context;
}

BlowfishContext *handles_remove(int32_t handle)
{
    acquire();
    Slot *s = slot_of(handle);
    BlowfishContext *context = nullptr;
    Slot *empty = nullptr;
    if (s != nullptr) {
        context = s->context;
        s->context = nullptr;
        s->handle = 0;
        if (--live == 0) {  // every slot is zero again: the table goes
            empty = slots;
            slots = nullptr;
            capacity = 0;
        }
    }
    release();
    free(empty);
    return context;
}

void handles_release_all()
{
    acquire();
    Slot *table = slots;
    const uint32_t count = capacity;
    slots = nullptr;
    capacity = 0;
    live = 0;
    release();
    for (uint32_t i = 0; i < count; ++i)
        if (table[i].context != nullptr)
            FinishBlowfish(table[i].context);
    if (table != nullptr) {
        bf_wipe(table, count * sizeof(Slot));
        free(table);
    }
}

#endif
