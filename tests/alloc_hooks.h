// A test seam over the C allocator for binaries linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=free: it can fail the n-th allocation,
// and it checks at each release that the block holds only zeros. It sees only
// the calls made from the binary's own objects (the core, the plug-in, the
// tool, the test), never those inside the C or C++ runtime libraries. A block
// it cannot track (more than 98304 live at once) aborts the program rather than
// escape the check. With QUARNEL_REPORT_DIRTY set in its environment, a tool
// binary says ALLOC_SEAM_DIRTY on standard error at each such release; with
// QUARNEL_SCAN_AT_EXIT=TEXT, it says ALLOC_SEAM_HELD at its exit once for each
// block still live that holds TEXT (what a thread left to the exit keeps).
#ifndef QUARNEL_TESTS_ALLOC_HOOKS_H
#define QUARNEL_TESTS_ALLOC_HOOKS_H

#include <cstddef>

#define ALLOC_SEAM_DIRTY "a released block held data"
#define ALLOC_SEAM_HELD "a block live at exit holds the text"

struct AllocStats {
    std::size_t allocations;   // successful allocations since the reset
    std::size_t live;          // of those, not yet released
    std::size_t dirty_frees;   // releases of a block that still held a nonzero byte
    std::size_t live_bytes;    // bytes in the live blocks allocated since the reset
    std::size_t peak_bytes;    // the most live_bytes has been since the reset
    std::size_t largest;       // the largest single allocation since the reset
};

// One release seen by the seam, in the order they happened.
struct Release {
    std::size_t size;
    bool zero;  // every byte was zero at the moment of release
};
const std::size_t kReleasesKept = 64;  // the first releases after a reset

// Starts counting afresh; `fail_at` > 0 makes the allocation with that number
// (1 = the next one) return null, 0 fails none.
void alloc_hooks_reset(std::size_t fail_at);
AllocStats alloc_hooks_stats();

// The releases since the reset, at most kReleasesKept of them: `*count` is set
// to how many the returned array holds.
const Release *alloc_hooks_releases(std::size_t *count);

#endif
