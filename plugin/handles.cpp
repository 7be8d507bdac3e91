#include "handles.h"

#include <atomic>
#include <stdlib.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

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

}  // namespace

namespace {

// A slot is free while its handle is 0. A context is stored before its
// handle and a handle cleared before its context, each with release, and a
// lookup reads the context before it checks the handle: a context it reads
// that a later init stored comes with that init's handle or the 0 before it,
// never with the handle looked up.
struct Slot {
    std::atomic<int32_t> handle;
    std::atomic<BlowfishContext *> context;
};

const unsigned kSlotBits = 16;
const uint32_t kMaxSlots = uint32_t(1) << kSlotBits;
const uint32_t kMaxSerial = 32767;  // the serial fills bits 16 to 30

// The slots live in chunks that never move: chunk 0 holds slots 0-15, and
// chunk k above 0 the 2^(k+3) slots from 2^(k+3), so 13 chunks hold 65536.
const unsigned kFirstBits = 4;
const uint32_t kFirstChunk = uint32_t(1) << kFirstBits;
const unsigned kChunks = kSlotBits - kFirstBits + 1;

std::atomic<Slot *> chunks[kChunks];

// Changed only with the lock held.
uint32_t capacity;  // slots in the chunks made: 0 or 16 << (chunks made - 1)
uint32_t live;      // slots in use
uint32_t cursor;    // where the search for a free slot starts: slots are reused in turn
uint32_t serial;    // the last serial given out
bool seeded;        // serial and cursor drawn for this load

unsigned chunk_of(uint32_t index)
{
    return index < kFirstChunk ? 0 : unsigned(31 - __builtin_clz(index)) - (kFirstBits - 1);
}

uint32_t chunk_base(unsigned k) { return k == 0 ? 0 : uint32_t(1) << (k + kFirstBits - 1); }

// The slot at `index`, or null when its chunk is not made yet.
Slot *slot_at(uint32_t index, std::memory_order order)
{
    const unsigned k = chunk_of(index);
    Slot *chunk = chunks[k].load(order);
    return chunk == nullptr ? nullptr : chunk + (index - chunk_base(k));
}

// Makes the next chunk when three quarters of the slots are in use, so that
// a free slot is found in a few steps; chunks already made stay where they
// are. Returns false when there is no room for another slot.
bool make_room()
{
    if (capacity != 0 && live * 4 < capacity * 3)
        return true;
    if (capacity == kMaxSlots)
        return live < capacity;
    const unsigned k = capacity == 0 ? 0 : chunk_of(capacity);
    const uint32_t size = k == 0 ? kFirstChunk : capacity;
    Slot *chunk = static_cast<Slot *>(calloc(size, sizeof(Slot)));
    if (chunk == nullptr)
        return live < capacity;
    chunks[k].store(chunk, std::memory_order_release);
    capacity += size;
    return true;
}

uint64_t mixed(uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// A value that differs from load to load and from copy to copy: the clock,
// the process, and where this copy and its first chunk lie.
uint64_t load_seed()
{
#if defined(_WIN32)
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    const uint64_t now = uint64_t(count.QuadPart);
    const uint64_t process = GetCurrentProcessId();
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    const uint64_t process = uint64_t(getpid());
#endif
    const uint64_t where = uint64_t(reinterpret_cast<uintptr_t>(&lock)) ^
                           uint64_t(reinterpret_cast<uintptr_t>(chunks[0].load(std::memory_order_relaxed))) << 7;
    return mixed(mixed(now ^ process << 40) ^ where);
}

}  // namespace

PluginHandle handles_add(BlowfishContext *context)
{
    acquire();
    int32_t handle = 0;
    if (make_room()) {
        if (!seeded) {
            const uint64_t seed = load_seed();
            serial = uint32_t(seed % kMaxSerial);
            cursor = uint32_t(seed >> 32) % kFirstChunk;
            seeded = true;
        }
        uint32_t index = cursor % capacity;
        Slot *s;
        while ((s = slot_at(index, std::memory_order_relaxed))->handle.load(std::memory_order_relaxed) != 0)
            index = (index + 1) % capacity;
        cursor = index + 1;
        serial = serial % kMaxSerial + 1;
        handle = int32_t(serial << kSlotBits | index);
        s->context.store(context, std::memory_order_release);
        s->handle.store(handle, std::memory_order_release);
        ++live;
    }
    release();
    return handle;
}

BlowfishContext *handles_find(PluginHandle handle)
{
    if (handle < int32_t(kMaxSlots))  // no serial: 0, a failure value, garbage
        return nullptr;
    const Slot *s = slot_at(uint32_t(handle) & (kMaxSlots - 1), std::memory_order_acquire);
    if (s == nullptr)
        return nullptr;
    BlowfishContext *context = s->context.load(std::memory_order_acquire);
    return s->handle.load(std::memory_order_relaxed) == handle ? context : nullptr;
}

BlowfishContext *handles_remove(PluginHandle handle)
{
    if (handle < int32_t(kMaxSlots))
        return nullptr;
    acquire();
    Slot *s = slot_at(uint32_t(handle) & (kMaxSlots - 1), std::memory_order_relaxed);
    BlowfishContext *context = nullptr;
    if (s != nullptr && s->handle.load(std::memory_order_relaxed) == handle) {
        context = s->context.load(std::memory_order_relaxed);
        s->handle.store(0, std::memory_order_release);
        s->context.store(nullptr, std::memory_order_release);
        --live;
    }
    release();
    return context;
}

void handles_release_all()
{
    acquire();
    for (unsigned k = 0; k < kChunks; ++k) {
        Slot *chunk = chunks[k].exchange(nullptr, std::memory_order_relaxed);
        if (chunk == nullptr)
            continue;
        const uint32_t size = k == 0 ? kFirstChunk : chunk_base(k);
        for (uint32_t i = 0; i < size; ++i)
            if (chunk[i].handle.load(std::memory_order_relaxed) != 0)
                FinishBlowfish(chunk[i].context.load(std::memory_order_relaxed));
        bf_wipe(chunk, size * sizeof(Slot));
        free(chunk);
    }
    capacity = 0;
    live = 0;
    release();
}

