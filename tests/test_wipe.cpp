// What the core releases holds only zeros, and allocation failure leaves
// nothing behind. Built with the allocator seam in the project's optimized
// configuration, where a plain memset before free would be removed.
#include "alloc_hooks.h"
#include "blowfish.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

const Bytes kKey = bytes_of("a key whose schedule must not outlive its context");

TEST(Wipe, SeamSeesABlockReleasedUnwiped)
{
    alloc_hooks_reset(0);
    char *p = static_cast<char *>(std::malloc(16));
    ASSERT_NE(p, nullptr);
    std::strcpy(p, "plain text");
    std::free(p);
    EXPECT_EQ(alloc_hooks_stats().dirty_frees, 1u);
}

TEST(Wipe, ContextAndWorkBufferAreZeroAtRelease)
{
    alloc_hooks_reset(0);
    BlowfishContext *c = InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size()));
    ASSERT_NE(c, nullptr);
    Bytes data = pseudo_random(1000, 3);
    for (int encrypt : {1, 0})
        ASSERT_NE(Blowfish_cipher_data(c, data.data(), data.data(), 1000, encrypt), nullptr);
    FinishBlowfish(c);

    const AllocStats s = alloc_hooks_stats();
    EXPECT_EQ(s.allocations, 3u);  // the context and two work buffers
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.dirty_frees, 0u);
}

TEST(AllocationFailure, KeyScheduleReturnsNullAndHoldsNothing)
{
    alloc_hooks_reset(1);
    EXPECT_EQ(InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size())), nullptr);
    EXPECT_EQ(alloc_hooks_stats().live, 0u);
}

TEST(AllocationFailure, BufferRoutineReturnsNullAndLeavesOutput)
{
    alloc_hooks_reset(0);
    BlowfishContext *c = InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size()));
    ASSERT_NE(c, nullptr);
    const Bytes in = pseudo_random(20, 4);
    Bytes out(24, 0xEE);

    alloc_hooks_reset(1);
    EXPECT_EQ(Blowfish_cipher_data(c, out.data(), in.data(), 20, 1), nullptr);
    EXPECT_EQ(out, Bytes(24, 0xEE));
    EXPECT_EQ(alloc_hooks_stats().live, 0u);
    FinishBlowfish(c);
}

}  // namespace
