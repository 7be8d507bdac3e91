#include "alloc_hooks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif
#endif
#ifndef VALGRIND_MAKE_MEM_DEFINED
#define VALGRIND_MAKE_MEM_DEFINED(p, size) ((void)0)
#endif

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void __real_free(void *p);
void *__wrap_malloc(std::size_t size);
void *__wrap_calloc(std::size_t count, std::size_t size);
void __wrap_free(void *p);
}

namespace {

// A fixed table keeps the hooks free of allocation themselves: a hash of
// the live blocks' addresses, by linear probing, with room for the plug-in's
// 65536 contexts and its table at once.
struct Block {
    void *p;
    std::size_t size;
    std::size_t generation;  // the reset it was allocated after
};
const unsigned kTrackedBits = 17;
const std::size_t kTracked = std::size_t(1) << kTrackedBits;
const std::size_t kMask = kTracked - 1;
Block blocks[kTracked];
std::size_t tracked;  // entries in use

std::size_t home(const void *p)
{
    const uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15u;
    return std::size_t(x >> (64 - kTrackedBits));
}

// The entry of `p`, or null when it is not tracked.
Block *entry_of(const void *p)
{
    for (std::size_t i = home(p); blocks[i].p != nullptr; i = (i + 1) & kMask)
        if (blocks[i].p == p)
            return &blocks[i];
    return nullptr;
}

// Empties `b`, moving back the entries after it whose probe passes it, so
// that every probe still meets its block before an empty entry.
void untrack(Block *b)
{
    std::size_t hole = std::size_t(b - blocks);
    for (std::size_t j = (hole + 1) & kMask; blocks[j].p != nullptr; j = (j + 1) & kMask) {
        const std::size_t h = home(blocks[j].p);
        if (((j - h) & kMask) >= ((j - hole) & kMask)) {
            blocks[hole] = blocks[j];
            hole = j;
        }
    }
    blocks[hole] = {nullptr, 0, 0};
    --tracked;
}
AllocStats stats;
Release releases[kReleasesKept];
std::size_t released;
std::size_t calls;
std::size_t fail_at;
bool report_dirty;
std::size_t generation;
bool configured;

// A tool binary built with the hooks takes its settings from the environment.
void configure()
{
    if (configured)
        return;
    configured = true;
    if (const char *n = std::getenv("QUARNEL_FAIL_ALLOC"))
        fail_at = std::strtoul(n, nullptr, 10);
    report_dirty = std::getenv("QUARNEL_REPORT_DIRTY") != nullptr;
}

bool should_fail()
{
    configure();
    // With fail_at 0 the count does not move. With fail_at 3 the first two calls pass, the third
    // fails and the fourth passes again, as calls is then 4.
    return fail_at != 0 && ++calls == fail_at;
}

void *track(void *p, std::size_t size)
{
    if (p == nullptr)
        return p;
    ++stats.allocations;
    ++stats.live;
    stats.live_bytes += size;
    if (stats.live_bytes > stats.peak_bytes)
        stats.peak_bytes = stats.live_bytes;
    if (size > stats.largest)
        stats.largest = size;
    if (tracked + 1 > kTracked / 4 * 3)
        std::abort();
    std::size_t i = home(p);
    while (blocks[i].p != nullptr)
        i = (i + 1) & kMask;
    blocks[i] = {p, size, generation};
    ++tracked;
    return p;
}

// Whether `text` is in the block. Left to ThreadSanitizer unseen: the block
// may be the buffer of a thread left in a read, which the exit is about to
// end, and reading it here is the test's look, not the program's race.
__attribute__((no_sanitize("thread"))) bool holds(const Block &b, const char *text, std::size_t length)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(b.p);
    for (std::size_t i = 0; i + length <= b.size; ++i) {
        std::size_t k = 0;
        while (k < length && bytes[i + k] == static_cast<unsigned char>(text[k]))
            ++k;
        if (k == length)
            return true;
    }
    return false;
}

// At exit, after main: the blocks a run leaves live (a thread left to the
// exit keeps its own) must not hold the text the environment names.
__attribute__((destructor)) void scan_at_exit()
{
    const char *text = std::getenv("QUARNEL_SCAN_AT_EXIT");
    if (text == nullptr || *text == '\0')
        return;
    const std::size_t length = std::strlen(text);
    for (const Block &b : blocks) {
        if (b.p == nullptr || b.size < length)
            continue;
        VALGRIND_MAKE_MEM_DEFINED(b.p, b.size);
        if (holds(b, text, length)) {
            static const char said[] = "alloc seam: " ALLOC_SEAM_HELD "\n";
            ssize_t ignored = write(2, said, sizeof said - 1);
            (void)ignored;
        }
    }
}

}  // namespace

void alloc_hooks_reset(std::size_t fail)
{
    // Keeps a later configure() from replacing fail_at with the environment's value.
    configured = true;
    fail_at = fail;
    calls = 0;
    // The table is not cleared: older blocks are still found and scanned on release, but their
    // generation no longer matches, so live cannot drop below zero.
    ++generation;
    stats = {};
    released = 0;
}

AllocStats alloc_hooks_stats() { return stats; }

const Release *alloc_hooks_releases(std::size_t *count)
{
    *count = released;
    return releases;
}

void *__wrap_malloc(std::size_t size)
{
    return should_fail() ? nullptr : track(__real_malloc(size), size);
}

void *__wrap_calloc(std::size_t count, std::size_t size)
{
    // If the product overflows, the real calloc returns null and track() leaves before using the
    // size.
    return should_fail() ? nullptr : track(__real_calloc(count, size), count * size);
}

void __wrap_free(void *p)
{
    if (Block *b = p == nullptr ? nullptr : entry_of(p)) {
        const unsigned char *bytes = static_cast<const unsigned char *>(p);
        // A block released unwritten is fine; under valgrind, reading it
        // here must not count as the program's use of undefined memory.
        VALGRIND_MAKE_MEM_DEFINED(p, b->size);
        bool zero = true;
        for (std::size_t i = 0; i < b->size && zero; ++i)
            zero = bytes[i] == 0;
        if (!zero) {
            ++stats.dirty_frees;
            configure();
            if (report_dirty) {
                static const char said[] = "alloc seam: " ALLOC_SEAM_DIRTY "\n";
                ssize_t ignored = write(2, said, sizeof said - 1);
                (void)ignored;
            }
        }
        if (released < kReleasesKept)
            releases[released++] = {b->size, zero};
        // A block from before the reset was never counted in.
        if (b->generation == generation) {
            --stats.live;
            stats.live_bytes -= b->size;
        }
        untrack(b);
    }
    __real_free(p);
}
