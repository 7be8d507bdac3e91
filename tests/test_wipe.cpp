// What the core and the plug-in release holds only zeros, allocation failure
// leaves nothing behind and nothing changed, and transforming a buffer
// allocates nothing whatever its size. Built with the allocator seam in the
// project's optimized configuration, where a plain memset before free would
// be removed; the plug-in's source is compiled in so that its allocations, if
// it made any, would pass through the seam too.
#include "alloc_hooks.h"
#include "blowfish.h"
#include "handles.h"
#include "host.h"
#include "hsp_blowfish.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const Bytes kKey = bytes_of("a key whose schedule must not outlive its context");
const std::size_t kContext = sizeof(BlowfishContext);

// The releases since the last reset as "size:zero" or "size:DIRTY", in order,
// so that a failure names the block that was left holding data.
std::string releases()
{
    std::size_t n = 0;
    const Release *r = alloc_hooks_releases(&n);
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? " " : "") + std::to_string(r[i].size) + (r[i].zero ? ":zero" : ":DIRTY");
    return out;
}

// The control: data left in a block is seen. The stores are volatile because
// the optimizer deletes plain stores to a block that is about to be freed.
TEST(Wipe, SeamSeesABlockReleasedUnwiped)
{
    alloc_hooks_reset(0);
    char *p = static_cast<char *>(std::malloc(16));
    ASSERT_NE(p, nullptr);
    const char text[] = "plain text";
    volatile char *v = p;
    for (std::size_t i = 0; i < sizeof text; ++i)
        v[i] = text[i];
    std::free(p);
    EXPECT_EQ(alloc_hooks_stats().dirty_frees, 1u);
    EXPECT_EQ(releases(), "16:DIRTY");
}

// The context held the key schedule; it is all zeros when it is released.
// The buffer routine allocates nothing, whatever the length or direction.
TEST(Wipe, ContextIsZeroAtReleaseAndTheRoutineAllocatesNothing)
{
    alloc_hooks_reset(0);
    BlowfishContext *c = InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size()));
    ASSERT_NE(c, nullptr);
    Bytes data = pseudo_random(1000, 3);
    for (int encrypt : {1, 0})
        ASSERT_NE(Blowfish_cipher_data(c, data.data(), data.data(), 1000, encrypt), nullptr);
    ASSERT_NE(Blowfish_cipher_data(c, data.data(), data.data(), 13, 1), nullptr);
    FinishBlowfish(c);

    const AllocStats s = alloc_hooks_stats();
    EXPECT_EQ(s.allocations, 1u);
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.dirty_frees, 0u);
    EXPECT_EQ(releases(), std::to_string(kContext) + ":zero");
}

TEST(AllocationFailure, KeyScheduleReturnsNullAndHoldsNothing)
{
    alloc_hooks_reset(1);
    EXPECT_EQ(InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size())), nullptr);
    EXPECT_EQ(alloc_hooks_stats().live, 0u);
}

// With the next allocation set to fail, the buffer routine still succeeds:
// it asks for no memory, so it has none to be refused.
TEST(AllocationFailure, BufferRoutineNeedsNoMemory)
{
    alloc_hooks_reset(0);
    BlowfishContext *c = InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size()));
    ASSERT_NE(c, nullptr);
    const Bytes in = pseudo_random(20, 4);
    for (int encrypt : {1, 0}) {
        Bytes expected(24, 0xEE), out(24, 0xEE);
        ASSERT_NE(Blowfish_cipher_data(c, expected.data(), in.data(), 20, encrypt), nullptr);
        alloc_hooks_reset(1);
        EXPECT_EQ(Blowfish_cipher_data(c, out.data(), in.data(), 20, encrypt), out.data());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(alloc_hooks_stats().allocations, 0u);
    }
    FinishBlowfish(c);
}

// The plug-in's exports, called directly: the same code as in blowfish.hpi.
// Each test starts with no registry, as the plug-in is after a load.
class PluginSeam : public ::testing::Test {
protected:
    void SetUp() override { handles_release_all(); }
    void TearDown() override { handles_release_all(); }
    static intptr_t init(const Bytes &key, intptr_t length)
    {
        return hsp_blowfish_init(reinterpret_cast<intptr_t>(key.data()), length, 0, 0);
    }
    static intptr_t transform(Bytes &buf, intptr_t length, intptr_t handle, int encrypt)
    {
        const intptr_t b = reinterpret_cast<intptr_t>(buf.data());
        return encrypt ? hsp_blowfish_encrypt(b, length, handle, 0)
                       : hsp_blowfish_decrypt(b, length, handle, 0);
    }
    static intptr_t handle_of(intptr_t r) { return static_cast<intptr_t>(0 - static_cast<uintptr_t>(r)); }
};

// The context held the key schedule; the calls themselves allocate nothing.
// init also makes the registry's first block, which is kept, holding only
// zeros once its last context is cleaned, and released zero at unload.
TEST_F(PluginSeam, ContextIsZeroAtReleaseAndCallsAllocateNothing)
{
    alloc_hooks_reset(0);
    const intptr_t r = init(kKey, static_cast<intptr_t>(kKey.size()));
    ASSERT_NE(r, 0);
    ASSERT_NE(r, -1);
    const intptr_t h = handle_of(r);
    const std::size_t made = alloc_hooks_stats().allocations;
    Bytes buf = bytes_of("thirteen byte");
    buf.resize(16, 0xEE);
    ASSERT_EQ(transform(buf, 13, h, 1), 0);
    ASSERT_EQ(transform(buf, 16, h, 0), 0);
    EXPECT_EQ(string_of(buf), std::string("thirteen byte\0\0\0", 16));
    EXPECT_EQ(alloc_hooks_stats().allocations, made);
    EXPECT_EQ(hsp_blowfish_clean(h, 0, 0, 0), 0);

    AllocStats s = alloc_hooks_stats();
    EXPECT_EQ(s.allocations, 2u);  // the context and the registry's block
    EXPECT_EQ(s.live, 1u);         // the registry's block
    EXPECT_EQ(releases(), std::to_string(kContext) + ":zero");
    handles_release_all();
    s = alloc_hooks_stats();
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.dirty_frees, 0u) << releases();
}

// Forty contexts, cleaned in a scrambled order: each released wiped, none
// live after, the table's chunks (three, of 16, 16 and 32 slots) kept until
// unload and released holding zeros then.
TEST_F(PluginSeam, TheRegistryHoldsNothingOnceEveryContextIsCleaned)
{
    const std::size_t blocks = 3;
    alloc_hooks_reset(0);
    std::vector<intptr_t> handles;
    for (int i = 0; i < 40; ++i) {
        const intptr_t r = init(kKey, static_cast<intptr_t>(kKey.size()));
        ASSERT_NE(r, 0);
        ASSERT_NE(r, -1);
        handles.push_back(handle_of(r));
    }
    for (std::size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(hsp_blowfish_clean(handles[(i * 7) % handles.size()], 0, 0, 0), 0);
    AllocStats s = alloc_hooks_stats();
    EXPECT_EQ(s.allocations, 40u + blocks);
    EXPECT_EQ(s.live, blocks);
    EXPECT_EQ(s.dirty_frees, 0u) << releases();
    Bytes buf(8, 0);
    for (intptr_t h : handles)
        EXPECT_EQ(transform(buf, 8, h, 1), -1);
    handles_release_all();
    s = alloc_hooks_stats();
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.dirty_frees, 0u) << releases();
}

// A registry that cannot grow for the new context: init gives 0, as for a
// context it could not allocate, the context it made is wiped, and nothing
// counts as live: the next init and its clean work and leave nothing but
// the registry's block, released zero at unload.
TEST_F(PluginSeam, InitWithNoRoomForTheRegistryReturnsZero)
{
    alloc_hooks_reset(2);  // the context, then the registry's block
    EXPECT_EQ(init(kKey, static_cast<intptr_t>(kKey.size())), 0);
    AllocStats s = alloc_hooks_stats();
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.dirty_frees, 0u) << releases();
    EXPECT_EQ(releases(), std::to_string(kContext) + ":zero");

    const Bytes expected = encipher(string_of(kKey), Bytes(8, 0));
    alloc_hooks_reset(0);
    const intptr_t r = init(kKey, static_cast<intptr_t>(kKey.size()));
    ASSERT_NE(r, 0);
    ASSERT_NE(r, -1);
    Bytes buf(8, 0);
    EXPECT_EQ(transform(buf, 8, handle_of(r), 1), 0);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(hsp_blowfish_clean(handle_of(r), 0, 0, 0), 0);
    handles_release_all();
    s = alloc_hooks_stats();
    EXPECT_EQ(s.allocations, 2u);
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.dirty_frees, 0u) << releases();
}

// Unload with contexts live in every chunk, the last one's slots (32768 and
// up) too: 33000 contexts, more than the chunks below slot 32768 hold, each
// wiped and released, and the 13 chunks zeroed and released.
TEST_F(PluginSeam, UnloadWipesTheContextsOfEveryChunk)
{
    alloc_hooks_reset(0);
    const int kLive = 33000;
    for (int i = 0; i < kLive; ++i) {
        const intptr_t r = init(kKey, static_cast<intptr_t>(kKey.size()));
        ASSERT_LT(r, -1) << "init " << i;
    }
    AllocStats s = alloc_hooks_stats();
    EXPECT_EQ(s.live, std::size_t(kLive) + 13);
    handles_release_all();
    s = alloc_hooks_stats();
    EXPECT_EQ(s.live, 0u) << "blocks left at unload";
    EXPECT_EQ(s.dirty_frees, 0u) << releases();
}

// Memory that runs out as the table grows leaves the slots it has in use:
// with 12 of the first 16 slots live the 13th init makes the next chunk,
// whose allocation fails, and still gets one of the 4 free slots; the init
// after it makes the chunk, and every handle names its own context.
TEST_F(PluginSeam, AChunkThatCannotBeMadeLeavesTheFreeSlotsInUse)
{
    alloc_hooks_reset(0);
    std::vector<intptr_t> handles;
    std::vector<Bytes> keys;
    for (int i = 0; i < 14; ++i) {
        keys.push_back(bytes_of("slot key " + std::to_string(i)));
        if (i == 12)
            alloc_hooks_reset(2);  // the context, then the chunk it calls for
        const intptr_t r = init(keys.back(), static_cast<intptr_t>(keys.back().size()));
        ASSERT_LT(r, -1) << "init " << i << " with free slots left";
        handles.push_back(handle_of(r));
        if (i == 12) {
            EXPECT_EQ(alloc_hooks_stats().allocations, 1u) << "the chunk was made after all";
        }
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        Bytes buf(8, 0);
        EXPECT_EQ(transform(buf, 8, handles[i], 1), 0);
        EXPECT_EQ(buf, encipher(string_of(keys[i]), Bytes(8, 0))) << "context " << i;
        EXPECT_EQ(hsp_blowfish_clean(handles[i], 0, 0, 0), 0);
    }
}

// The built plug-in, unloaded with contexts still live, wipes and releases
// each of them and its registry. It is the plug-in built with the seam's
// wrap (blowfish_seam.hpi), whose allocations this program's seam sees.
TEST(PluginUnload, ReleasesTheContextsLeftWiped)
{
    Plugin p;
    std::string error;
    ASSERT_TRUE(plugin_load(&p, QUARNEL_SEAM_PLUGIN, &error)) << error;
    alloc_hooks_reset(0);
    for (int i = 0; i < 3; ++i) {
        const intptr_t r = p.init(reinterpret_cast<intptr_t>(kKey.data()), intptr_t(kKey.size()), 0, 0);
        EXPECT_NE(r, 0);
        EXPECT_NE(r, -1);
    }
    ASSERT_EQ(alloc_hooks_stats().allocations, 4u) << "the plug-in's allocations pass by the seam";
    plugin_unload(&p);
    const AllocStats s = alloc_hooks_stats();
    EXPECT_EQ(s.live, 0u);
    EXPECT_EQ(s.dirty_frees, 0u) << releases();
    const std::string context = std::to_string(kContext) + ":zero";
    std::size_t wiped = 0;
    for (std::size_t at = releases().find(context); at != std::string::npos; at = releases().find(context, at + 1))
        ++wiped;
    EXPECT_EQ(wiped, 3u) << releases();
}

TEST_F(PluginSeam, InitOutOfMemoryReturnsZeroAndHoldsNothing)
{
    alloc_hooks_reset(1);
    EXPECT_EQ(init(kKey, static_cast<intptr_t>(kKey.size())), 0);
    EXPECT_EQ(alloc_hooks_stats().live, 0u);
}

// With the first or second allocation set to fail (where the plug-in once
// took a scratch copy and the routine a work buffer), encrypt and decrypt
// still succeed with the core's result: there is nothing they could be denied.
TEST_F(PluginSeam, TransformNeedsNoMemory)
{
    alloc_hooks_reset(0);
    const intptr_t h = handle_of(init(kKey, static_cast<intptr_t>(kKey.size())));
    BlowfishContext *core = InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size()));
    const Bytes original = pseudo_random(24, 6);
    for (int encrypt : {1, 0})
        for (std::size_t fail_at : {1, 2}) {
            SCOPED_TRACE(std::string(encrypt ? "encrypt" : "decrypt") + ", allocation " +
                         std::to_string(fail_at) + " set to fail");
            const uint32_t length = encrypt ? 21 : 24;  // deciphering takes whole blocks
            Bytes expected = original, buf = original;
            ASSERT_NE(Blowfish_cipher_data(core, expected.data(), original.data(), length, encrypt), nullptr);
            alloc_hooks_reset(fail_at);
            EXPECT_EQ(transform(buf, intptr_t(length), h, encrypt), 0);
            EXPECT_EQ(buf, expected);
            EXPECT_EQ(alloc_hooks_stats().allocations, 0u);
        }
    hsp_blowfish_clean(h, 0, 0, 0);
    FinishBlowfish(core);
}

// A 64 MiB call, to the routine and to the plug-in, holds no more memory than
// a small one: the largest allocation and the peak held stay within 128 KiB.
TEST_F(PluginSeam, A64MiBCallHoldsAtMost128KiB)
{
    const std::size_t kLarge = std::size_t(64) << 20;
    const std::size_t kBound = std::size_t(128) << 10;
    alloc_hooks_reset(0);
    BlowfishContext *c = InitializeBlowfish(kKey.data(), static_cast<int16_t>(kKey.size()));
    ASSERT_NE(c, nullptr);
    const intptr_t h = handle_of(init(kKey, static_cast<intptr_t>(kKey.size())));
    Bytes buf = pseudo_random(kLarge, 7);
    const Bytes original = buf;
    for (int encrypt : {1, 0}) {
        SCOPED_TRACE(encrypt ? "encipher" : "decipher");
        alloc_hooks_reset(0);
        ASSERT_EQ(Blowfish_cipher_data(c, buf.data(), buf.data(), uint32_t(kLarge), encrypt),
                  buf.data());
        AllocStats s = alloc_hooks_stats();
        EXPECT_LE(s.largest, kBound);
        EXPECT_LE(s.peak_bytes, kBound);
        EXPECT_EQ(s.allocations, 0u);

        alloc_hooks_reset(0);
        ASSERT_EQ(transform(buf, intptr_t(kLarge), h, encrypt), 0);
        s = alloc_hooks_stats();
        EXPECT_LE(s.largest, kBound);
        EXPECT_LE(s.peak_bytes, kBound);
        EXPECT_EQ(s.allocations, 0u);
    }
    // Each direction ran twice: twice enciphered, then twice deciphered.
    EXPECT_TRUE(buf == original);
    hsp_blowfish_clean(h, 0, 0, 0);
    FinishBlowfish(c);
}

// The refused calls of the plug-in's bad-input tables allocate nothing.
TEST_F(PluginSeam, RefusedCallsAllocateNothing)
{
    alloc_hooks_reset(0);
    const intptr_t h = handle_of(init(kKey, static_cast<intptr_t>(kKey.size())));
    Bytes buf(16, 0x5A);
    alloc_hooks_reset(0);
    EXPECT_EQ(init(kKey, 0), -1);
    EXPECT_EQ(init(kKey, 0x10000), -1);
    for (int encrypt : {1, 0})
        for (intptr_t length : {intptr_t(0), intptr_t(-1), intptr_t(INT32_MIN)})
            EXPECT_EQ(transform(buf, length, h, encrypt), -1);
    EXPECT_EQ(alloc_hooks_stats().allocations, 0u);
    EXPECT_EQ(buf, Bytes(16, 0x5A));
    hsp_blowfish_clean(h, 0, 0, 0);
}

}  // namespace
