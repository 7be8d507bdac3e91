// The plug-in, loaded at run time through the host layer and called the way a
// host application calls it.
#include "host.h"
#include "support.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

class PluginTest : public ::testing::Test {
public:
    static Plugin plugin;
    static bool loaded;
    static std::string load_error;

    // A fatal failure in SetUpTestSuite marks every test of the suite
    // skipped, which CTest counts as no failure: a plug-in that does not load
    // would pass. So the load is checked again in each test.
    static void SetUpTestSuite()
    {
        loaded = plugin_load(&plugin, program_path("blowfish", ".hpi"), &load_error);
    }
    static void TearDownTestSuite()
    {
        if (loaded)
            plugin_unload(&plugin);
    }
    void SetUp() override { ASSERT_TRUE(loaded) << load_error; }

    static intptr_t init(const Bytes &key, intptr_t length)
    {
        return plugin.init(reinterpret_cast<intptr_t>(key.data()), length, 0, 0);
    }
    // A handle to pass back: the negation of what init returned.
    static intptr_t open(const Bytes &key)
    {
        const intptr_t r = init(key, static_cast<intptr_t>(key.size()));
        EXPECT_NE(r, 0);
        EXPECT_NE(r, -1);
        return static_cast<intptr_t>(0 - static_cast<uintptr_t>(r));
    }
    static intptr_t encrypt(Bytes &buf, intptr_t length, intptr_t handle)
    {
        return plugin.encrypt(reinterpret_cast<intptr_t>(buf.data()), length, handle, 0);
    }
    static intptr_t decrypt(Bytes &buf, intptr_t length, intptr_t handle)
    {
        return plugin.decrypt(reinterpret_cast<intptr_t>(buf.data()), length, handle, 0);
    }
    static void clean(intptr_t handle) { EXPECT_EQ(plugin.clean(handle, 0, 0, 0), 0); }
};

Plugin PluginTest::plugin;
bool PluginTest::loaded;
std::string PluginTest::load_error;

Bytes block_under(intptr_t handle)
{
    Bytes block(8, 0);
    EXPECT_EQ(PluginTest::encrypt(block, 8, handle), 0);
    return block;
}

// Whether `handle` names a context: 1 when encrypt takes it, 0 when refused.
int block_under_or_refused(intptr_t handle)
{
    Bytes block(8, 0);
    return PluginTest::encrypt(block, 8, handle) != -1;
}

TEST_F(PluginTest, KnownAnswers)
{
    for (const VectorLine &row : read_vectors("ecb.txt")) {
        SCOPED_TRACE("ecb.txt line " + std::to_string(row.number));
        const intptr_t h = open(from_hex(row.fields[0]));
        Bytes buf = from_hex(row.fields[1]);
        ASSERT_EQ(encrypt(buf, 8, h), 0);
        EXPECT_EQ(to_hex(buf), row.fields[2]);
        ASSERT_EQ(decrypt(buf, 8, h), 0);
        EXPECT_EQ(to_hex(buf), row.fields[1]);
        clean(h);
    }
}

// The context a handle names, seen through what it makes of a block.
Bytes block_under(intptr_t handle);

// On every build, 32-bit and 64-bit alike, the handle is a number of 31 bits
// at least 65536 (init's result negative, never 0 or -1), each context its
// own, never the context's address, and only its low 32 bits count, whatever
// a host leaves above them.
TEST_F(PluginTest, HandleIsA31BitNumber)
{
    const Bytes key = bytes_of("handle key");
    std::set<intptr_t> handles;
    for (int i = 0; i < 40; ++i) {  // past the first growth of the table
        const intptr_t r = init(key, 10);
        ASSERT_LE(r, -65536);
        ASSERT_GE(r, -intptr_t(INT32_MAX));
        EXPECT_TRUE(handles.insert(-r).second) << "handle " << -r << " given out twice";
    }
    const Bytes expected = encipher("handle key", Bytes(8, 0));
    for (intptr_t h : handles) {
#if INTPTR_MAX > INT32_MAX
        for (uint64_t high : {uint64_t(0), uint64_t(0xFFFFFFFF), uint64_t(0x12345678)}) {
            SCOPED_TRACE("upper half " + std::to_string(high));
            Bytes buf(8, 0);
            ASSERT_EQ(encrypt(buf, 8, static_cast<intptr_t>(high << 32 | uint64_t(h))), 0);
            EXPECT_EQ(buf, expected);
        }
        clean(static_cast<intptr_t>(uint64_t(0xABCD) << 32 | uint64_t(h)));
#else
        Bytes block(8, 0);
        ASSERT_EQ(encrypt(block, 8, h), 0);
        EXPECT_EQ(block, expected);
        clean(h);
#endif
        Bytes buf(8, 0);
        EXPECT_EQ(encrypt(buf, 8, h), -1) << "a cleaned handle still lives";
    }
}

#if defined(_WIN32) && INTPTR_MAX > INT32_MAX
// A context above 4 GiB is used through its 32-bit handle. Wine's heap
// starts low, so the space below 4 GiB is reserved and the heap's free room
// used up until a context-sized block lands above it; that block is freed
// for init to take, and a block allocated after init shows the heap high.
TEST_F(PluginTest, AContextAbove4GiB)
{
    const uintptr_t limit = uintptr_t(1) << 32;
    const std::vector<void *> low = reserve_low_space();
    std::vector<void *> filler;
    void *high = nullptr;
    for (std::size_t i = 0; i < (std::size_t(1) << 20) && high == nullptr; ++i) {
        void *p = std::malloc(sizeof(BlowfishContext));
        if (p == nullptr)
            break;
        if (reinterpret_cast<uintptr_t>(p) >= limit)
            high = p;
        else
            filler.push_back(p);
    }
    std::free(high);

    const Bytes key = bytes_of("a high context");
    const intptr_t r = init(key, static_cast<intptr_t>(key.size()));
    void *after = std::malloc(sizeof(BlowfishContext));
    EXPECT_GE(reinterpret_cast<uintptr_t>(after), limit) << "the heap is not above 4 GiB; the check is void";
    std::free(after);
    ASSERT_LE(r, -65536);
    const intptr_t handle = -r;
    const Bytes plain = pseudo_random(24, 7);
    Bytes buf = plain;
    EXPECT_EQ(encrypt(buf, 24, handle), 0);
    EXPECT_EQ(buf, encipher("a high context", plain));
    EXPECT_EQ(decrypt(buf, 24, handle), 0);
    EXPECT_EQ(buf, plain);
    clean(handle);

    for (void *p : filler)
        std::free(p);
    release_low_space(low);
}
#endif

// The bad and edge key lengths of init in one table; that refused lengths
// allocate nothing is shown with the allocator seam (PluginSeam in test_wipe).
TEST_F(PluginTest, KeyLengths)
{
    const Bytes key = pseudo_random(100, 5);
    struct Case {
        const char *what;
        intptr_t length;
        int16_t same_as;  // core key count giving the same context; 0: init refuses
    };
    const Case cases[] = {
        {"0 is refused", 0, 0},
        {"low 16 bits zero is refused", 0x10000, 0},
        {"2^16 + 1 keys from the first byte", 0x10001, 1},
        {"-1 acts as 1", -1, 1},
        {"-5 acts as 5", -5, 5},
        {"72 reads 72", 72, 72},
        {"73 reads 72", 73, 72},
        {"100 reads 72", 100, 72},
        {"0x8000 (-32768) reads 72", 0x8000, 72},
        {"-32768 reads 72", -32768, 72},
        {"1 byte", 1, 1},
#if INTPTR_MAX > INT32_MAX
        {"only the low 32 bits count", static_cast<intptr_t>((int64_t(1) << 32) | 7), 7},
        {"low 32 bits zero is refused", static_cast<intptr_t>(int64_t(1) << 32), 0},
#endif
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const intptr_t r = init(key, k.length);
        if (k.same_as == 0) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_NE(r, 0);
        ASSERT_NE(r, -1);
        const intptr_t handle = static_cast<intptr_t>(0 - static_cast<uintptr_t>(r));
        const std::string same(key.begin(), key.begin() + k.same_as);
        EXPECT_EQ(block_under(handle), encipher(same, Bytes(8, 0)));
        clean(handle);
    }
}

TEST_F(PluginTest, ShortBufferRewritesAWholeBlock)
{
    const intptr_t h = open(bytes_of("five"));
    Bytes buf = bytes_of("12345");
    buf.resize(16, 0xEE);
    ASSERT_EQ(encrypt(buf, 5, h), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), encipher("five", bytes_of("12345")));
    EXPECT_EQ(Bytes(buf.begin() + 8, buf.end()), Bytes(8, 0xEE));
    ASSERT_EQ(decrypt(buf, 8, h), 0);
    EXPECT_EQ(string_of(Bytes(buf.begin(), buf.begin() + 8)), std::string("12345\0\0\0", 8));
    clean(h);
}

TEST_F(PluginTest, RoundTripAndInterleavedHandles)
{
    const Bytes a0 = pseudo_random(24, 1), b0 = pseudo_random(40, 2);
    const intptr_t ha = open(bytes_of("key a")), hb = open(bytes_of("key b"));
    Bytes a = a0, b = b0;
    ASSERT_EQ(encrypt(a, 24, ha), 0);
    ASSERT_EQ(encrypt(b, 40, hb), 0);
    EXPECT_EQ(a, encipher("key a", a0));
    EXPECT_EQ(b, encipher("key b", b0));
    ASSERT_EQ(decrypt(a, 24, ha), 0);
    ASSERT_EQ(decrypt(b, 40, hb), 0);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);
    clean(ha);
    clean(hb);
}

// The bad calls of encrypt and decrypt in one table; out of memory is in
// PluginSeam (test_wipe), where the allocations can be failed.
TEST_F(PluginTest, BadCallsLeaveTheBufferUntouched)
{
    const intptr_t h = open(bytes_of("key"));
    const Bytes original = pseudo_random(16, 3);
    struct Case {
        const char *what;
        intptr_t length;
        intptr_t handle;
    };
    const Case cases[] = {
        {"length 0", 0, h},
        {"length -1", -1, h},
        {"length -2^31", INT32_MIN, h},
        {"null handle", 16, 0},
        {"a handle never issued", 16, h ^ 0x40000000},
        {"a garbage handle", 16, 0x12345678},
        {"handle 1", 16, 1},
        {"a negated handle", 16, -h},
        {"an address", 16, reinterpret_cast<intptr_t>(&plugin)},
#if INTPTR_MAX > INT32_MAX
        {"low 32 bits zero", static_cast<intptr_t>(int64_t(1) << 32), h},
        {"low 32 bits negative", static_cast<intptr_t>(0x1FFFFFFF0), h},
        {"2 GiB, negative in 32 bits", static_cast<intptr_t>(int64_t(1) << 31), h},
#endif
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Bytes buf = original;
        EXPECT_EQ(encrypt(buf, k.length, k.handle), -1);
        EXPECT_EQ(decrypt(buf, k.length, k.handle), -1);
        EXPECT_EQ(buf, original);
    }
    clean(h);
    clean(0);
}

// A cut cipher block cannot be deciphered: a length that is not a multiple
// of 8 is refused with the buffer untouched, whole blocks are deciphered, and
// enciphering takes any length.
TEST_F(PluginTest, DecipheringACutBlockIsRefused)
{
    const intptr_t h = open(bytes_of("whole blocks"));
    const Bytes original = pseudo_random(24, 12);
    for (intptr_t length = 1; length <= 16; ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        Bytes buf = original;
        if (length % 8 != 0) {
            EXPECT_EQ(decrypt(buf, length, h), -1);
            EXPECT_EQ(buf, original);
        } else {
            EXPECT_EQ(decrypt(buf, length, h), 0);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + length),
                      decipher("whole blocks", Bytes(original.begin(), original.begin() + length)));
            EXPECT_EQ(Bytes(buf.begin() + length, buf.end()), Bytes(original.begin() + length, original.end()));
        }
        buf = original;
        EXPECT_EQ(encrypt(buf, length, h), 0);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8 * ((length + 7) / 8)),
                  encipher("whole blocks", Bytes(original.begin(), original.begin() + length)));
    }
    clean(h);
}

#if defined(_WIN32)
TEST_F(PluginTest, EntryPointReturnsOneForEveryReason)
{
#if defined(__i386__)
    const char *name = "_LibMain@12";
#else
    const char *name = "LibMain";
#endif
    const auto entry = reinterpret_cast<decltype(&LibMain)>(plugin_symbol(&plugin, name));
    ASSERT_NE(entry, nullptr);
    // Detach, attach, thread attach, thread detach, and one no loader sends.
    for (unsigned long reason : {0ul, 1ul, 2ul, 3ul, 99ul})
        EXPECT_EQ(entry(plugin.module, reason, nullptr), 1) << "reason " << reason;
}
#endif

#if INTPTR_MAX == INT32_MAX
// A 32-bit host that has just room for its own 560 MiB buffer transforms it in
// place: the plug-in needs no memory beyond it. The buffer holds a counter, so
// it can be checked in full without a second copy; sampled blocks, a 64 KiB
// stretch apart and at both ends, are checked against the core.
TEST_F(PluginTest, A560MiBBufferOnA32BitHost)
{
    const std::size_t kSize = std::size_t(560) << 20;
    uint32_t *words = static_cast<uint32_t *>(std::malloc(kSize));
    ASSERT_NE(words, nullptr) << "the host cannot allocate its own buffer";
    const std::size_t count = kSize / 4;
    for (std::size_t i = 0; i < count; ++i)
        words[i] = uint32_t(i) * 2654435761u;
    const Bytes key = bytes_of("a large buffer");
    const intptr_t h = open(key);
    const intptr_t buffer = reinterpret_cast<intptr_t>(words);

    ASSERT_EQ(plugin.encrypt(buffer, intptr_t(kSize), h, 0), 0);
    BlowfishContext *core = InitializeBlowfish(key.data(), static_cast<int16_t>(key.size()));
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(words);
    for (std::size_t at : {std::size_t(0), std::size_t(65536) - 8, std::size_t(65536),
                           kSize / 2 + 8, kSize - 8}) {
        uint32_t plain[2] = {uint32_t(at / 4) * 2654435761u, uint32_t(at / 4 + 1) * 2654435761u};
        unsigned char block[BF_BLOCK];
        ASSERT_NE(Blowfish_cipher_data(core, block, reinterpret_cast<unsigned char *>(plain),
                                       BF_BLOCK, 1),
                  nullptr);
        EXPECT_EQ(std::memcmp(bytes + at, block, BF_BLOCK), 0) << "block at " << at;
    }
    FinishBlowfish(core);

    ASSERT_EQ(plugin.decrypt(buffer, intptr_t(kSize), h, 0), 0);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < count; ++i)
        wrong += words[i] != uint32_t(i) * 2654435761u;
    EXPECT_EQ(wrong, 0u) << "words that did not come back";
    clean(h);
    std::free(words);
}
#endif

// A cleaned handle is dead on every build: encrypt and decrypt refuse it with
// the buffer untouched, a second clean does nothing (on 32-bit builds it once
// released the context again), and the contexts around it live on.
TEST_F(PluginTest, ACleanedHandleIsRefusedAndASecondCleanDoesNothing)
{
    const intptr_t kept = open(bytes_of("kept"));
    const intptr_t gone = open(bytes_of("gone"));
    clean(gone);
    clean(gone);
    const Bytes plain = pseudo_random(16, 9);
    Bytes buf = plain;
    EXPECT_EQ(encrypt(buf, 16, gone), -1);
    EXPECT_EQ(decrypt(buf, 16, gone), -1);
    EXPECT_EQ(buf, plain);
    const intptr_t fresh = open(bytes_of("fresh"));
    EXPECT_EQ(block_under(fresh), encipher("fresh", Bytes(8, 0)));
    EXPECT_EQ(block_under(kept), encipher("kept", Bytes(8, 0)));
    clean(fresh);
    clean(kept);
    clean(kept);
}

// A handle kept after its clean never names a later context, on every
// build, though the allocator hands the cleaned context's memory to the next
// init (the C libraries here do so nearly every round): round after round a
// context is cleaned and the next made under another key, and the old handle
// is refused with the buffer untouched while the new one enciphers under its
// own key. When the handle was the context's address, 32-bit builds took the
// old handle for the new context: a silent encipherment under another key.
TEST_F(PluginTest, AHandleKeptAfterItsCleanNamesNoLaterContext)
{
    const Bytes plain = pseudo_random(16, 21);
    int taken = 0;
    intptr_t old = open(bytes_of("round 0"));
    for (int round = 1; round <= 64; ++round) {
        clean(old);
        const std::string key = "round " + std::to_string(round);
        const intptr_t next = open(bytes_of(key));
        Bytes buf = plain;
        const intptr_t e = encrypt(buf, 16, old), d = decrypt(buf, 16, old);
        taken += e != -1 || d != -1 || buf != plain;
        EXPECT_EQ(block_under(next), encipher(key, Bytes(8, 0))) << key;
        old = next;
    }
    clean(old);
    EXPECT_EQ(taken, 0) << "rounds of 64 where the cleaned handle named the next context";
}

// A cleaned handle is not given out again until 32767 more contexts have
// been made: 32767 contexts, each cleaned before the next is made (so that
// each init may take the last one's slot and memory), get 32767 different
// handles, none of which names a context afterwards.
TEST_F(PluginTest, NoHandleComesBackWithin32767Contexts)
{
    const Bytes key = bytes_of("serial");
    std::set<intptr_t> seen;
    std::vector<intptr_t> again;
    for (int i = 0; i < 32767; ++i) {
        const intptr_t h = open(key);
        if (!seen.insert(h).second)
            again.push_back(h);
        clean(h);
    }
    EXPECT_TRUE(again.empty()) << again.size() << " handles given out twice, the first " << again[0];
    int live = 0;
    for (intptr_t h : seen)
        live += block_under_or_refused(h);
    EXPECT_EQ(live, 0) << "cleaned handles still naming a context";
}

// The plug-in loaded on its own: a copy of the built file under a name of
// its own is a module of its own, with a registry of its own, beside the
// suite's and beside other copies.
class PluginCopy {
public:
    explicit PluginCopy(const std::string &name)
    {
        const std::string from = program_path("blowfish", ".hpi");
        path_ = from.substr(0, from.size() - 4) + "_" + name + ".hpi";
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        copied_ = in.good() && out.good();
    }
    ~PluginCopy() { unload(); }
    bool load(std::string *error)
    {
        if (!copied_) {
            *error = "could not copy the plug-in to " + path_;
            return false;
        }
        return plugin_load(&plugin_, path_, error);
    }
    void unload() { plugin_unload(&plugin_); }
    // The handle of a new context (minus init's result), or 0 when init failed.
    intptr_t open(const std::string &key) const
    {
        const intptr_t r = plugin_.init(reinterpret_cast<intptr_t>(key.data()), intptr_t(key.size()), 0, 0);
        return r == 0 || r == -1 ? 0 : static_cast<intptr_t>(0 - static_cast<uintptr_t>(r));
    }
    intptr_t encrypt(Bytes &buf, intptr_t handle) const
    {
        return plugin_.encrypt(reinterpret_cast<intptr_t>(buf.data()), intptr_t(buf.size()), handle, 0);
    }
    void clean(intptr_t handle) const { EXPECT_EQ(plugin_.clean(handle, 0, 0, 0), 0); }

private:
    std::string path_;
    bool copied_ = false;
    Plugin plugin_ = {};
};

// Whether `handle` enciphers a block of zeros as `key` does.
bool names_key(const PluginCopy &p, intptr_t handle, const std::string &key)
{
    Bytes block(8, 0);
    return p.encrypt(block, handle) == 0 && block == encipher(key, Bytes(8, 0));
}

// Growth keeps every live context where it is: 11 made, the first 6
// cleaned, 8 more made (the first block of slots fills and the next is
// made), and each live handle still enciphers with its own key; each cleaned
// one is refused.
TEST(PluginRegistry, GrowthKeepsEveryLiveContext)
{
    PluginCopy p("growth");
    std::string error;
    ASSERT_TRUE(p.load(&error)) << error;
    std::vector<intptr_t> handles;
    std::vector<std::string> keys;
    for (int i = 0; i < 19; ++i) {
        if (i == 11)
            for (int j = 0; j < 6; ++j)
                p.clean(handles[j]);
        keys.push_back("key " + std::to_string(i));
        handles.push_back(p.open(keys.back()));
        ASSERT_NE(handles.back(), 0) << "init " << i;
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        Bytes buf(8, 0);
        if (i < 6) {
            EXPECT_EQ(p.encrypt(buf, handles[i]), -1);
        } else {
            EXPECT_TRUE(names_key(p, handles[i], keys[i]));
        }
    }
    for (std::size_t i = 6; i < handles.size(); ++i)
        p.clean(handles[i]);
    for (intptr_t h : handles) {
        Bytes buf(8, 0);
        EXPECT_EQ(p.encrypt(buf, h), -1) << "handle " << h << " lives after its clean";
    }
}

// Threads encipher with handles of their own while another thread drives
// the registry through growth to a few thousand contexts, cleans them in a
// scrambled order and makes more in the freed slots: a live handle always
// gets its own context, never -1 or another key, and a cleaned one gets -1.
TEST(PluginRegistry, LookupsRaceWithGrowthCleansAndReuse)
{
    PluginCopy p("race");
    std::string error;
    ASSERT_TRUE(p.load(&error)) << error;
    const int kWorkers = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, calls{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t)
        workers.emplace_back([&, t] {
            const std::string key = "worker " + std::to_string(t);
            const intptr_t h = p.open(key);
            const Bytes plain = pseudo_random(16, uint32_t(t)), expected = encipher(key, plain);
            while (!stop.load()) {
                Bytes buf = plain;
                if (h == 0 || p.encrypt(buf, h) != 0 || buf != expected)
                    ++wrong;
                ++calls;
            }
            if (h != 0)
                p.clean(h);
        });

    const int kKeys = 8;
    std::vector<Bytes> blocks;
    for (int k = 0; k < kKeys; ++k)
        blocks.push_back(encipher("driver " + std::to_string(k), Bytes(8, 0)));
    int driver_wrong = 0;
    for (int round = 0; round < 4; ++round) {
        const int n = 1000 + 700 * round;
        std::vector<intptr_t> handles;
        for (int i = 0; i < n; ++i)
            handles.push_back(p.open("driver " + std::to_string(i % kKeys)));
        for (int i = 0; i < n; ++i) {
            const int at = int((long long)i * 7919 % n);
            Bytes block(8, 0);
            driver_wrong += handles[at] == 0 || p.encrypt(block, handles[at]) != 0 || block != blocks[at % kKeys];
            p.clean(handles[at]);
            block.assign(8, 0);
            driver_wrong += p.encrypt(block, handles[at]) != -1;
        }
    }
    stop = true;
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls on live handles";
    EXPECT_EQ(driver_wrong, 0);
    EXPECT_GT(calls.load(), 0);
}

// 65536 contexts live at once: every init succeeds, each in a slot of its
// own, and the next returns 0 at once; a slot cleaned then is taken by the
// next init, and once all are cleaned init works again.
TEST_F(PluginTest, Exactly65536ContextsLiveAtOnce)
{
    const Bytes key = bytes_of("many");
    std::vector<intptr_t> handles;
    std::set<intptr_t> slots;
    for (int i = 0; i < 65536; ++i) {
        const intptr_t r = init(key, 4);
        if (r == 0 || r == -1) {
            ADD_FAILURE() << "init " << i << " gave " << r;
            break;
        }
        handles.push_back(-r);
        slots.insert(-r & 0xFFFF);
    }
    EXPECT_EQ(slots.size(), 65536u);
    EXPECT_EQ(init(key, 4), 0) << "a 65537th context";
    if (handles.size() == 65536) {
        const intptr_t freed = handles[40000];
        clean(freed);
        const intptr_t r = init(key, 4);
        ASSERT_LT(r, -1);
        EXPECT_EQ(-r & 0xFFFF, freed & 0xFFFF);
        EXPECT_NE(-r, freed);
        handles[40000] = -r;
        EXPECT_EQ(init(key, 4), 0);
    }
    const Bytes expected = encipher("many", Bytes(8, 0));
    for (std::size_t i : {std::size_t(0), handles.size() / 2, handles.size() - 1})
        EXPECT_EQ(block_under(handles[i]), expected);
    for (intptr_t h : handles)
        clean(h);
    const intptr_t after = open(key);
    clean(after);
}

// A handle kept across an unload names nothing in the next load, and a
// handle of one copy nothing in another copy loaded beside it: each load
// draws its first serial and slot afresh, so the first init's handle differs
// from the old ones (a correct build fails this by a chance of about one in
// 2^19 per comparison).
TEST(PluginRegistry, AHandleOfAnEarlierLoadNamesNothing)
{
    PluginCopy p("reload");
    std::string error;
    ASSERT_TRUE(p.load(&error)) << error;
    const intptr_t live = p.open("old live"), stale = p.open("old stale");
    ASSERT_NE(live, 0);
    ASSERT_NE(stale, 0);
    p.clean(stale);
    p.unload();  // with `live` still live: the unload releases it
    ASSERT_TRUE(p.load(&error)) << error;
    const intptr_t first = p.open("new");
    ASSERT_NE(first, 0);
    EXPECT_NE(first, live);
    EXPECT_NE(first, stale);
    for (intptr_t old : {live, stale}) {
        Bytes buf(8, 0);
        EXPECT_EQ(p.encrypt(buf, old), -1) << "handle " << old << " of the earlier load";
        EXPECT_EQ(buf, Bytes(8, 0));
    }
    EXPECT_TRUE(names_key(p, first, "new"));
    p.clean(first);
}

// Reload after reload in one process, as a host that loads the plug-in for
// each job does: the handles of each load, one live at the unload and one
// cleaned before it, are refused by the next load, whose first serial and
// slot are drawn afresh from a clock finer than a second. A sound build takes
// an old handle for one of the new load's by a chance of about one in 2^17 a
// load, so one such in 200 loads is let pass.
TEST(PluginRegistry, HandlesOfTheLoadBeforeAreRefusedReloadAfterReload)
{
    PluginCopy p("reloads");
    std::string error;
    std::vector<intptr_t> before;
    int taken = 0, loads = 0;
    for (; loads < 200; ++loads) {
        ASSERT_TRUE(p.load(&error)) << error;
        const intptr_t live = p.open("live"), cleaned = p.open("cleaned");
        ASSERT_NE(live, 0);
        ASSERT_NE(cleaned, 0);
        for (intptr_t old : before) {
            Bytes buf(8, 0);
            taken += p.encrypt(buf, old) != -1;
        }
        p.clean(cleaned);
        before = {live, cleaned};
        p.unload();
    }
    EXPECT_LE(taken, 1) << "old handles taken by the next of " << loads << " loads";
}

// A host that hands a handle to another thread with no synchronisation of
// its own (a relaxed store, as a plain int shared between threads is): the
// lookup reads the slot's context with acquire, which makes what init wrote
// into the context visible to the thread that finds it, so every call gets
// its key's cipher text (or -1, where the slot's writes are not seen yet),
// while the table grows beneath. What the results show holds on any processor; that the order is
// the lookup's and not the host's, the tsan preset shows: with the context
// read relaxed, ThreadSanitizer reports the key schedule's reads as a race
// with init's writes.
TEST(PluginRegistry, AHandlePassedWithoutSynchronisationFindsAWholeContext)
{
    PluginCopy p("publish");
    std::string error;
    ASSERT_TRUE(p.load(&error)) << error;
    const int kContexts = 300, kKeys = 4;
    std::vector<Bytes> blocks;
    for (int k = 0; k < kKeys; ++k)
        blocks.push_back(encipher("published " + std::to_string(k), Bytes(8, 0)));
    std::atomic<intptr_t> published{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, found{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const intptr_t h = published.load(std::memory_order_relaxed);
            if (h == 0)
                continue;
            Bytes block(8, 0);
            const intptr_t r = p.encrypt(block, h);
            if (r == 0)
                ++found;
            if (r == 0 ? std::find(blocks.begin(), blocks.end(), block) == blocks.end() : r != -1)
                ++wrong;
        }
    });
    std::vector<intptr_t> handles;
    for (int i = 0; i < kContexts; ++i) {
        handles.push_back(p.open("published " + std::to_string(i % kKeys)));
        published.store(handles.back(), std::memory_order_relaxed);
        for (int spin = 0; spin < 2000 && found.load(std::memory_order_relaxed) <= i / 4; ++spin)
            std::this_thread::yield();
    }
    done = true;
    reader.join();
    for (intptr_t h : handles)
        p.clean(h);
    EXPECT_EQ(wrong.load(), 0) << "of " << found.load() << " calls that found a context";
    EXPECT_GT(found.load(), 0);
}

TEST(PluginRegistry, TwoCopiesLoadedAtOnceHandOutDifferentHandles)
{
    PluginCopy a("copy_a"), b("copy_b");
    std::string error;
    ASSERT_TRUE(a.load(&error)) << error;
    ASSERT_TRUE(b.load(&error)) << error;
    const intptr_t ha = a.open("copy a"), hb = b.open("copy b");
    ASSERT_NE(ha, 0);
    ASSERT_NE(hb, 0);
    EXPECT_NE(ha, hb);
    Bytes buf(8, 0);
    EXPECT_EQ(b.encrypt(buf, ha), -1) << "copy b took copy a's handle";
    EXPECT_TRUE(names_key(a, ha, "copy a"));
    EXPECT_TRUE(names_key(b, hb, "copy b"));
    a.clean(ha);
    b.clean(hb);
}

// Cipher text moves between the plug-in and quarnel both ways when the key is
// the password's bytes.
TEST_F(PluginTest, InterchangeWithTheTool)
{
    const std::string password = "shared secret";
    const Bytes key = bytes_of(password);
    const std::string text = "a file for the host, not a whole number of blocks";
    const std::string dir = "plugin_interchange";

    const ToolRun enc = run_tool(program_path("quarnel"), {"-p", password}, text, dir);
    ASSERT_EQ(enc.status, 0) << enc.err;
    Bytes buf = bytes_of(enc.out);
    const intptr_t h = open(key);
    ASSERT_EQ(decrypt(buf, static_cast<intptr_t>(buf.size()), h), 0);
    Bytes padded = bytes_of(text);
    padded.resize(buf.size(), 0);
    EXPECT_EQ(buf, padded);

    ASSERT_EQ(encrypt(buf, static_cast<intptr_t>(text.size()), h), 0);
    const ToolRun dec = run_tool(program_path("quarnel"), {"-d", "-p", password}, string_of(buf), dir);
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(bytes_of(dec.out), padded);
    clean(h);
}

}  // namespace
