// The interleaved path of the buffer routine gives the same bytes as the
// single-block transforms, for every length, both directions and wherever the
// output lies relative to the input, on every kernel the machine has; each
// kernel gives the portable walk's bytes.
#include "bf_kernels.h"
#include "bf_round.h"
#include "blowfish.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct ContextDeleter {
    void operator()(BlowfishContext *c) const { FinishBlowfish(c); }
};
using Context = std::unique_ptr<BlowfishContext, ContextDeleter>;

Context make_context(const Bytes &key)
{
    return Context(InitializeBlowfish(key.data(), static_cast<int16_t>(key.size())));
}

uint32_t get_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put_be32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The layout built from the single-block transforms, one block at a time.
Bytes reference(const BlowfishContext *c, const unsigned char *in, std::size_t length, int encrypt)
{
    Bytes out(in, in + length);
    out.resize((length + 7) / 8 * 8, 0);
    for (std::size_t k = 0; k < out.size(); k += 8) {
        uint32_t l = get_be32(&out[k]), r = get_be32(&out[k + 4]);
        if (encrypt)
            Blowfish_encipher(c, &l, &r);
        else
            Blowfish_decipher(c, &l, &r);
        put_be32(&out[k], l);
        put_be32(&out[k + 4], r);
    }
    return out;
}

const std::size_t kMaxBlocks = 300;
const std::size_t kMaxLength = kMaxBlocks * BF_BLOCK;

// Where the output starts inside one arena that also holds the input (at
// kInputAt), or -1 for a buffer of its own. Overlapping placements catch a
// routine that writes output before it has read all of its input.
const std::ptrdiff_t kInputAt = 16;
struct Placement {
    const char *name;
    std::ptrdiff_t out_at;
};
const Placement kPlacements[] = {
    {"separate buffer", -1},
    {"in place", kInputAt},
    {"output one block ahead of the input", kInputAt + 8},
    {"output one block behind the input", kInputAt - 8},
    {"output three bytes ahead of the input", kInputAt + 3},
};

class Interleave : public ::testing::TestWithParam<int> {};

TEST_P(Interleave, BufferRoutineAgreesWithSingleBlocks)
{
    for (std::size_t key_length : {1, 9, 56, 72}) {
        Context c = make_context(pseudo_random(key_length, static_cast<uint32_t>(key_length)));
        ASSERT_NE(c, nullptr);
        const Bytes data = pseudo_random(kMaxLength, static_cast<uint32_t>(1000 + key_length));

        for (int encrypt : {1, 0}) {
            for (std::size_t n = 1; n <= kMaxLength; ++n) {
                const Bytes expected = reference(c.get(), data.data(), n, encrypt);
                for (const Placement &p : kPlacements) {
                    Bytes arena(kInputAt + kMaxLength + 64, 0xEE);
                    std::memcpy(&arena[kInputAt], data.data(), n);
                    Bytes separate(expected.size() + 8, 0xEE);
                    unsigned char *out = p.out_at < 0 ? separate.data() : &arena[p.out_at];
                    const unsigned char past_end = out[expected.size()];

                    unsigned char *got = cipher_data(GetParam(), c.get(), out, &arena[kInputAt],
                                                     uint32_t(n), encrypt);
                    const bool same = got == out && std::memcmp(out, expected.data(),
                                                                expected.size()) == 0;
                    const bool tail_kept = out[expected.size()] == past_end;
                    if (!same || !tail_kept) {
                        ADD_FAILURE() << "key length " << key_length << ", "
                                      << (encrypt ? "encipher" : "decipher") << ", length " << n
                                      << ", " << p.name
                                      << (same ? ": wrote past the rounded length"
                                               : ": output differs");
                        return;
                    }
                }
            }
        }
    }
}

// Every overlap of `out` and `in`, forward and backward: by 1 to 9 bytes, by
// whole runs of lanes and by 64 KiB, over lengths that end mid-block, on a
// run's edge and past several 64 KiB stretches. Each gives the bytes of a
// separate output buffer, and nothing outside `out`'s rounded length changes.
TEST_P(Interleave, EveryOverlapGivesTheSeparateBufferResult)
{
    const int kernel = GetParam();
    const std::ptrdiff_t run = bf_kernel_lanes(kernel) * BF_BLOCK;
    const std::ptrdiff_t k64 = 64 << 10;
    std::vector<std::ptrdiff_t> shifts;
    for (std::ptrdiff_t d = 1; d <= 9; ++d)
        shifts.push_back(d);
    for (std::ptrdiff_t d : {run - 1, run, run + 3, 2 * run, 5 * run + 8, k64 - 8, k64, k64 + 5,
                             2 * k64, 3 * k64})
        shifts.push_back(d);
    const uint32_t lengths[] = {1, 7, 8, 9, 23, uint32_t(run - 1), uint32_t(run), uint32_t(run + 1),
                                uint32_t(3 * run + 17), 1001, uint32_t(3 * k64 + 13),
                                uint32_t(4 * k64)};
    const std::ptrdiff_t margin = 3 * k64 + 64;

    Context c = make_context(bytes_of("overlap"));
    ASSERT_NE(c, nullptr);
    for (uint32_t n : lengths) {
        const std::size_t rounded = (n + 7) / 8 * 8;
        const Bytes data = pseudo_random(n, n);
        const Bytes arena0 = pseudo_random(std::size_t(2 * margin) + rounded, n + 1);
        for (int encrypt : {1, 0}) {
            Bytes expected(rounded);
            ASSERT_NE(cipher_data(BF_KERNEL_PORTABLE, c.get(), expected.data(), data.data(), n,
                                  encrypt),
                      nullptr);
            for (std::ptrdiff_t shift : shifts)
                for (std::ptrdiff_t d : {shift, -shift}) {
                    Bytes arena = arena0;
                    std::memcpy(&arena[margin], data.data(), n);
                    Bytes want = arena;
                    std::memcpy(&want[margin + d], expected.data(), rounded);
                    unsigned char *out = &arena[margin + d];
                    const bool same =
                        cipher_data(kernel, c.get(), out, &arena[margin], n, encrypt) == out &&
                        arena == want;
                    if (!same) {
                        ADD_FAILURE() << (encrypt ? "encipher" : "decipher") << ", length " << n
                                      << ", output " << (d > 0 ? "ahead of" : "behind")
                                      << " the input by " << (d > 0 ? d : -d) << " bytes";
                        return;
                    }
                }
        }
    }
}

// The direction is a flag: any value but 0 enciphers, as blowfish.h says, in
// every kernel (a kernel that compares it with 1 would decipher with 2 or -1).
TEST_P(Interleave, AnyNonZeroFlagEnciphers)
{
    const int kernel = GetParam();
    Context c = make_context(bytes_of("flag"));
    const uint32_t length = 8 * 41;  // whole runs of every kernel, and a few blocks more
    const Bytes plain = pseudo_random(length, 41);
    Bytes expected(length);
    ASSERT_NE(cipher_data(kernel, c.get(), expected.data(), plain.data(), length, 1), nullptr);
    for (const int flag : {2, -1, INT_MIN}) {
        SCOPED_TRACE(flag);
        Bytes out(length);
        ASSERT_NE(cipher_data(kernel, c.get(), out.data(), plain.data(), length, flag), nullptr);
        EXPECT_EQ(out, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Interleave, ::testing::ValuesIn(kernels_here()),
                         KernelParamName());

// Every lane count, not only the one this target builds with, runs the same
// network as the single-block transform.
template <int N>
void check_lanes(const BlowfishContext *c)
{
    SCOPED_TRACE(std::to_string(N) + " lanes");
    const Bytes data = pseudo_random(N * BF_BLOCK, N);
    uint32_t l[N], r[N], sl[N], sr[N];
    for (int j = 0; j < N; ++j) {
        l[j] = sl[j] = get_be32(&data[8 * j]);
        r[j] = sr[j] = get_be32(&data[8 * j + 4]);
        Blowfish_encipher(c, &sl[j], &sr[j]);
    }
    bf_encipher_lanes<N>(c, l, r);
    for (int j = 0; j < N; ++j) {
        EXPECT_EQ(l[j], sl[j]) << "lane " << j;
        EXPECT_EQ(r[j], sr[j]) << "lane " << j;
        Blowfish_decipher(c, &sl[j], &sr[j]);
    }
    bf_decipher_lanes<N>(c, l, r);
    for (int j = 0; j < N; ++j) {
        EXPECT_EQ(l[j], sl[j]) << "lane " << j;
        EXPECT_EQ(r[j], sr[j]) << "lane " << j;
        EXPECT_EQ(l[j], get_be32(&data[8 * j])) << "lane " << j;
    }
}

TEST(Interleave, EveryLaneCountMatchesTheSingleBlockTransform)
{
    Context c = make_context(bytes_of("lanes"));
    ASSERT_NE(c, nullptr);
    check_lanes<1>(c.get());
    check_lanes<2>(c.get());
    check_lanes<3>(c.get());
    check_lanes<4>(c.get());
    check_lanes<5>(c.get());
    check_lanes<6>(c.get());
    check_lanes<8>(c.get());
}

// Each kernel against the portable walk, byte for byte, with a key drawn at
// random on each run: every length from 0 to three runs of the widest kernel
// past 1 KiB, the input at every alignment 0-7 and the output at the same and
// at another, both directions, separate buffers. The input ends where its
// allocation does, so a read past it is one valgrind's run sees; past the
// rounded length the output is left as it was, and a length of 0 is refused
// by both.
TEST(Kernels, EachGivesThePortableWalksBytes)
{
    const std::vector<int> here = kernels_here();
    if (here.size() < 2)
        GTEST_SKIP() << "no kernel but the portable walk runs here";
    std::random_device device;
    Bytes key(1 + device() % BF_KEY_MAX);
    for (unsigned char &b : key)
        b = static_cast<unsigned char>(device());
    SCOPED_TRACE("key " + to_hex(key));
    Context c = make_context(key);
    ASSERT_NE(c, nullptr);

    const std::size_t longest = 1024 + 3 * BF_I386_LANES * BF_BLOCK + 7;
    const Bytes data = pseudo_random(longest, device());
    for (int kernel : here) {
        if (kernel == BF_KERNEL_PORTABLE)
            continue;
        SCOPED_TRACE(kernel_name(kernel));
        for (int encrypt : {1, 0})
            for (std::size_t in_at = 0; in_at < 8; ++in_at)
                for (std::size_t out_at : {in_at, (in_at + 3) % 8})
                    for (std::size_t n = 0; n <= longest; ++n) {
                        Bytes in(in_at + n);
                        if (n != 0)
                            std::memcpy(in.data() + in_at, data.data(), n);
                        const std::size_t room = out_at + (n + 7) / 8 * 8 + 8;
                        Bytes want(room, 0xA5), got(room, 0xA5);
                        const uint32_t length = uint32_t(n);
                        unsigned char *w = bf_cipher_data_kernel(BF_KERNEL_PORTABLE, c.get(),
                                                                 &want[out_at], in.data() + in_at,
                                                                 length, encrypt);
                        unsigned char *g = cipher_data(kernel, c.get(), &got[out_at],
                                                       in.data() + in_at, length, encrypt);
                        if ((g == nullptr) != (w == nullptr) || got != want) {
                            ADD_FAILURE() << (encrypt ? "encipher" : "decipher") << ", length " << n
                                          << ", input at " << in_at << ", output at " << out_at;
                            return;
                        }
                    }
    }
}

// What an assembly kernel leaves on the stack once it returns: after it
// deciphers one run of its lanes in place, not one half of the plain text it
// made is in the stack below its caller. The stack is read through a large
// local array of the next call, which lies where the kernel's frame was. The
// portable walk is not checked: its halves are the compiler's values, in
// registers or in spill slots no wipe reaches.
#if defined(__GNUC__)
__attribute__((noinline)) void decipher_in_place(int kernel, const BlowfishContext *c,
                                                 unsigned char *buf, uint32_t length)
{
    cipher_data(kernel, c, buf, buf, length, 0);
}

__attribute__((noinline)) std::size_t words_on_the_stack(const std::vector<uint32_t> &words)
{
    unsigned char area[16384];
    __asm__ __volatile__("" : : "r"(area) : "memory");
    const volatile unsigned char *p = area;
    std::size_t found = 0;
    for (std::size_t i = 0; i + 4 <= sizeof area; i += 4) {
        uint32_t v = 0;
        for (int b = 3; b >= 0; --b)
            v = v << 8 | p[i + std::size_t(b)];  // a native little-endian word
        for (uint32_t w : words)
            found += v == w;
    }
    return found;
}

TEST(Kernels, LeaveNoPlainTextOnTheStack)
{
    Context c = make_context(bytes_of("stack"));
    ASSERT_NE(c, nullptr);
    bool checked = false;
    for (int kernel : kernels_here()) {
        if (kernel == BF_KERNEL_PORTABLE)
            continue;
        SCOPED_TRACE(kernel_name(kernel));
        const uint32_t length = uint32_t(bf_kernel_lanes(kernel) * BF_BLOCK);
        const Bytes plain = pseudo_random(length, 77);
        std::vector<uint32_t> halves;
        for (uint32_t k = 0; k < length; k += 4)
            halves.push_back(get_be32(&plain[k]));
        Bytes buf(length);
        ASSERT_NE(cipher_data(BF_KERNEL_PORTABLE, c.get(), buf.data(), plain.data(), length, 1),
                  nullptr);
        decipher_in_place(kernel, c.get(), buf.data(), length);
        const std::size_t found = words_on_the_stack(halves);
        EXPECT_EQ(buf, plain);
        EXPECT_EQ(found, 0u) << "halves of the plain text left on the stack";
        checked = true;
    }
    if (!checked)
        GTEST_SKIP() << "no kernel but the portable walk runs here";
}
#endif

// The kernel chosen is the one the build and the processor call for, when the
// build says which that is (QUARNEL_EXPECTED_KERNEL, from the host's processor
// flags): a kernel the check of CPUID loses would leave every test above on
// the portable walk alone.
TEST(Kernels, TheExpectedKernelIsChosen)
{
    const char *expected = std::getenv("QUARNEL_EXPECTED_KERNEL");
    if (expected == nullptr || *expected == '\0')
        GTEST_SKIP() << "QUARNEL_EXPECTED_KERNEL is not set";
    EXPECT_EQ(kernel_name(bf_kernel_chosen()), expected);
    EXPECT_TRUE(bf_kernel_runs(bf_kernel_chosen()));
}

// The choice on processors other than this one, from the CPUID words each
// would give: the x86-64 kernel needs both MOVBE and BMI1, and a processor
// with only one of them (several AMD families have BMI1 and no MOVBE) would
// stop on an invalid instruction inside it; the 32-bit kernel needs nothing
// that CPUID tells. QUARNEL_BUILT_KERNEL is the build's assembly kernel, ""
// for none.
const uint32_t kMovbe = 1u << 22;  // leaf 1 ECX
const uint32_t kBmi1 = 1u << 3;    // leaf 7 EBX
const uint32_t kEvery = 0xFFFFFFFFu;

struct ProcessorCase {
    const char *name;
    BfProcessor words;
    int x86_64_build;  // the kernel chosen by a build with the x86-64 kernel
};

const ProcessorCase kProcessors[] = {
    {"MovbeAndBmi1", {kMovbe, kBmi1}, BF_KERNEL_X86_64},
    {"MovbeAndBmi1AmongEveryOtherFeature", {kEvery, kEvery}, BF_KERNEL_X86_64},
    {"Bmi1Only", {0, kBmi1}, BF_KERNEL_PORTABLE},
    {"MovbeOnly", {kMovbe, 0}, BF_KERNEL_PORTABLE},
    {"EveryFeatureButMovbe", {kEvery & ~kMovbe, kEvery}, BF_KERNEL_PORTABLE},
    {"EveryFeatureButBmi1", {kEvery, kEvery & ~kBmi1}, BF_KERNEL_PORTABLE},
    {"Neither", {0, 0}, BF_KERNEL_PORTABLE},
};

TEST(Kernels, ChosenForEachProcessor)
{
    const std::string built = QUARNEL_BUILT_KERNEL;
    for (const ProcessorCase &c : kProcessors) {
        SCOPED_TRACE(c.name);
        const int expected = built == "x86_64" ? c.x86_64_build : built == "i386" ? BF_KERNEL_I386
                                                                                  : BF_KERNEL_PORTABLE;
        EXPECT_EQ(kernel_name(bf_kernel_choose(&c.words)), kernel_name(expected));
        EXPECT_TRUE(bf_kernel_runs_on(BF_KERNEL_PORTABLE, &c.words));
        // Of the others, only the portable walk runs there.
        for (int k = 0; k < BF_KERNEL_COUNT; ++k)
            EXPECT_EQ(bf_kernel_runs_on(k, &c.words) != 0, k == BF_KERNEL_PORTABLE || k == expected)
                << kernel_name(k);
    }
    // And this processor's own words give the kernel the buffer routine uses.
    const BfProcessor here = bf_processor_here();
    EXPECT_EQ(kernel_name(bf_kernel_choose(&here)), kernel_name(bf_kernel_chosen()));
}

}  // namespace
