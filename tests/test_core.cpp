// The cipher core: published known answers, the tables, the key schedule and
// the buffer routine's layout.
#include "blowfish.h"
#include "pi_words.h"
#include "support.h"

#include <gtest/gtest.h>

#ifdef QUARNEL_ALLOC_SEAM  // where the allocator seam is linked in
#include "alloc_hooks.h"
#endif

#include <cstring>
#include <memory>

namespace {

// Lets a context be freed through FinishBlowfish on every way out of a test, including the early
// return of a failed ASSERT.
struct ContextDeleter {
    void operator()(BlowfishContext *c) const { FinishBlowfish(c); }
};
using Context = std::unique_ptr<BlowfishContext, ContextDeleter>;

// Takes the count apart from the key's size, so a test can pass negative counts or counts beyond
// what the schedule uses. The key must still hold as many bytes as the core reads.
Context make_context(const Bytes &key, int16_t count)
{
    return Context(InitializeBlowfish(key.data(), count));
}

// For keys whose size fits int16_t. A key of 32768 bytes does not, so such a key needs the
// overload with an explicit count.
Context make_context(const Bytes &key)
{
    return make_context(key, static_cast<int16_t>(key.size()));
}

// Compares the raw bytes of the whole structure, so two keys count as the same only if everything
// their schedules left in the context agrees.
bool same_context(const BlowfishContext *a, const BlowfishContext *b)
{
    return std::memcmp(a, b, sizeof *a) == 0;
}

// Checks one row of published values through both the buffer routine (the
// kit's big-endian layout) and the half-word transforms.
void check_known_answer(const Bytes &key, const Bytes &plain, const Bytes &expected)
{
    // A failed ASSERT returns from this helper only; the caller's loop goes on to the next row.
    Context c = make_context(key);
    ASSERT_NE(c, nullptr);

    Bytes out(8);
    ASSERT_EQ(Blowfish_cipher_data(c.get(), out.data(), plain.data(), 8, 1), out.data());
    EXPECT_EQ(to_hex(out), to_hex(expected));
    // Deciphers in place, with out as both input and output, so this also checks that the routine
    // allows the two to be the same buffer.
    ASSERT_EQ(Blowfish_cipher_data(c.get(), out.data(), out.data(), 8, 0), out.data());
    EXPECT_EQ(to_hex(out), to_hex(plain));

    // Reads four bytes with the first as the highest: 01 23 45 67 becomes 0x01234567. The
    // half-word transforms take numbers, so this is what ties them to the byte layout of the
    // published rows.
    auto half = [](const Bytes &b, int at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               uint32_t(b[at + 3]);
    };
    uint32_t l = half(plain, 0), r = half(plain, 4);
    Blowfish_encipher(c.get(), &l, &r);
    EXPECT_EQ(l, half(expected, 0));
    EXPECT_EQ(r, half(expected, 4));
    Blowfish_decipher(c.get(), &l, &r);
    EXPECT_EQ(l, half(plain, 0));
    EXPECT_EQ(r, half(plain, 4));
}

TEST(KnownAnswers, FixedKeyTable)
{
    const auto rows = read_vectors("ecb.txt");
    // Pins the number of rows, since a missing or shortened file would otherwise let the loop pass
    // with few checks or none.
    ASSERT_EQ(rows.size(), 33u);
    for (const VectorLine &row : rows) {
        SCOPED_TRACE("ecb.txt line " + std::to_string(row.number));
        check_known_answer(from_hex(row.fields[0]), from_hex(row.fields[1]),
                           from_hex(row.fields[2]));
    }
}

TEST(KnownAnswers, VariableKeyLengthTable)
{
    const auto rows = read_vectors("set_key.txt");
    ASSERT_EQ(rows.size(), 24u);
    for (const VectorLine &row : rows) {
        SCOPED_TRACE("set_key.txt line " + std::to_string(row.number));
        const Bytes key = from_hex(row.fields[1]);
        // The first field is the key length in decimal; comparing it with the parsed key catches a
        // damaged row before its cipher text is blamed.
        ASSERT_EQ(key.size(), std::stoul(row.fields[0]));
        check_known_answer(key, from_hex(row.fields[2]), from_hex(row.fields[3]));
    }
}

TEST(Tables, AreTheFractionOfPi)
{
    // One run of words fills the P array first and then the S boxes in order. With Blowfish's 18 P
    // words and 256 words to a box, bf_S[1][0] is word 18 + 256 = 274.
    const std::vector<uint32_t> pi = pi_fraction_words(BF_P_WORDS + BF_S_BOXES * BF_S_WORDS);
    for (int i = 0; i < BF_P_WORDS; ++i)
        ASSERT_EQ(bf_P[i], pi[i]) << "bf_P[" << i << "]";
    for (int s = 0; s < BF_S_BOXES; ++s)
        for (int i = 0; i < BF_S_WORDS; ++i)
            ASSERT_EQ(bf_S[s][i], pi[BF_P_WORDS + s * BF_S_WORDS + i])
                << "bf_S[" << s << "][" << i << "]";

    // Literal values at both ends of each table, so that an error shared by the tables and
    // pi_fraction_words cannot pass unnoticed.
    EXPECT_EQ(bf_P[0], 0x243F6A88u);
    EXPECT_EQ(bf_P[1], 0x85A308D3u);
    EXPECT_EQ(bf_P[17], 0x8979FB1Bu);
    EXPECT_EQ(bf_S[0][0], 0xD1310BA6u);
    EXPECT_EQ(bf_S[0][1], 0x98DFB5ACu);
    EXPECT_EQ(bf_S[3][254], 0x578FDFE3u);
    EXPECT_EQ(bf_S[3][255], 0x3AC372E6u);
}

TEST(KeySchedule, EveryKeyLengthRoundTrips)
{
    // One long key serves every length: round n uses its first n bytes.
    const Bytes key = pseudo_random(BF_KEY_MAX, 1);
    for (int n = 1; n <= BF_KEY_MAX; ++n) {
        SCOPED_TRACE("key length " + std::to_string(n));
        Context c = make_context(key, static_cast<int16_t>(n));
        ASSERT_NE(c, nullptr);
        const uint32_t l0 = 0x01234567u + n, r0 = 0x89ABCDEFu;
        uint32_t l = l0, r = r0;
        Blowfish_encipher(c.get(), &l, &r);
        // Without this check, a transform that changed nothing would pass the round trip.
        EXPECT_FALSE(l == l0 && r == r0);
        Blowfish_decipher(c.get(), &l, &r);
        EXPECT_EQ(l, l0);
        EXPECT_EQ(r, r0);
    }
}

TEST(KeySchedule, WhichKeyBytesCount)
{
    // Long enough to back a count of -32768, whose magnitude is 32768, so the key buffer covers
    // the full count in every case.
    const Bytes long_key = pseudo_random(32768, 2);
    const Bytes first72(long_key.begin(), long_key.begin() + 72);
    // The explicit length 5 keeps the bytes after the zero, where the string constructor would
    // otherwise stop. The changed copy differs only in its last byte, so the two schedules differ
    // only if the reading goes on past the zero.
    Bytes zero_inside = bytes_of(std::string("ab\0cd", 5));
    Bytes zero_inside_changed = zero_inside;
    zero_inside_changed[4] = 'x';

    struct Case {
        const char *what;
        Bytes key_a;
        int16_t count_a;
        Bytes key_b;
        int16_t count_b;
        bool same;
    };
    // Each row names two keys with their counts and says whether the contexts must match. A
    // negative count acts as its magnitude, and bytes past 72 are ignored. A short key is
    // repeated, so "a" with count 1 equals "aaaa" with count 4, while "abcd" and "ab" differ
    // because the latter repeats as "abab".
    const Case cases[] = {
        {"same key twice", first72, 16, first72, 16, true},
        {"-1 acts as 1", first72, -1, first72, 1, true},
        {"-5 acts as 5", first72, -5, first72, 5, true},
        {"72 bytes all count", first72, 72, first72, 71, false},
        {"73 bytes read only 72", long_key, 73, first72, 72, true},
        {"-32768 reads 72", long_key, -32768, first72, 72, true},
        {"32767 reads 72", long_key, 32767, first72, 72, true},
        {"56 bytes differ from their first 55", first72, 56, first72, 55, false},
        {"a 1-byte key repeats its byte", bytes_of("a"), 1, bytes_of("aaaa"), 4, true},
        {"bytes after a zero byte count", zero_inside, 5, zero_inside_changed, 5, false},
        {"a key and its first half differ", bytes_of("abcd"), 4, bytes_of("ab"), 2, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Context a = make_context(k.key_a, k.count_a);
        Context b = make_context(k.key_b, k.count_b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(same_context(a.get(), b.get()), k.same);
    }
}

// The buffer routine's tests run over every kernel the machine has.
class BufferRoutine : public ::testing::TestWithParam<int> {
protected:
    // Two contexts from the same key: tests encipher with c and decipher with twin, so a round
    // trip cannot lean on anything the first call left in its context.
    Context c = make_context(bytes_of("buffer routine key"));
    Context twin = make_context(bytes_of("buffer routine key"));

    Bytes run(const Bytes &in, int encrypt, const BlowfishContext *with = nullptr)
    {
        // For 13 bytes this makes 16 + 8 = 24. The true length 13 is still what the routine
        // receives, so the padding is its own work.
        Bytes out((in.size() + 7) / 8 * 8 + 8, 0xEE);  // one sentinel block past the end
        EXPECT_EQ(cipher_data(GetParam(), with ? with : c.get(), out.data(), in.data(),
                              static_cast<uint32_t>(in.size()), encrypt),
                  out.data());
        EXPECT_EQ(to_hex(Bytes(out.end() - 8, out.end())), "EEEEEEEEEEEEEEEE")
            << "wrote past the rounded length";
        out.resize(out.size() - 8);
        return out;
    }
};

TEST_P(BufferRoutine, ShortLastBlockIsZeroPadded)
{
    const Bytes in = bytes_of("thirteen byte");
    const Bytes out = run(in, 1);
    ASSERT_EQ(out.size(), 16u);

    // The last 5 of the 13 bytes, filled with 3 zeros. Enciphering this block alone must match the
    // second output block, which holds because blocks are not chained.
    Bytes last(in.begin() + 8, in.end());
    last.resize(8, 0);
    EXPECT_EQ(to_hex(Bytes(out.begin() + 8, out.end())), to_hex(run(last, 1)));

    Bytes padded = in;
    padded.resize(16, 0);
    EXPECT_EQ(to_hex(run(out, 0, twin.get())), to_hex(padded));
}

TEST_P(BufferRoutine, RoundTripsEveryLengthAroundBlockEdges)
{
    for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes in = pseudo_random(n, static_cast<uint32_t>(n));
        const Bytes enc = run(in, 1);
        // Only the first n bytes are compared, since enc is rounded up. For n = 1 that is a single
        // byte, which another seed or key could match by chance; the fixed input keeps the result
        // repeatable.
        EXPECT_NE(Bytes(enc.begin(), enc.begin() + n), in);
        Bytes back = run(enc, 0, twin.get());
        // Deciphering gives whole blocks, so the bytes past n are the zeros added before
        // enciphering: seven of them for n = 9.
        EXPECT_TRUE(std::all_of(back.begin() + n, back.end(), [](unsigned char b) { return b == 0; }));
        back.resize(n);
        EXPECT_EQ(back, in);
    }
}

TEST_P(BufferRoutine, BlocksAreIndependentOfTheirPosition)
{
    const Bytes block = bytes_of("8 bytes!");
    // 101 blocks, with the same block at positions 0, 1 and 100. This covers neighbours as well as
    // the very end of a long buffer.
    Bytes in(808, 0x5A);
    std::copy(block.begin(), block.end(), in.begin());
    std::copy(block.begin(), block.end(), in.begin() + 8);
    std::copy(block.begin(), block.end(), in.begin() + 800);
    const Bytes out = run(in, 1);
    const Bytes alone = run(block, 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), alone);
    EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 16), alone);
    EXPECT_EQ(Bytes(out.begin() + 800, out.end()), alone);
}

TEST_P(BufferRoutine, InPlaceEqualsSeparateBuffers)
{
    for (int encrypt : {1, 0}) {
        Bytes buf = pseudo_random(45, 9);
        // Must run before the resize, while buf still has 45 bytes, so that both calls get the
        // same length.
        const Bytes separate = run(buf, encrypt);
        // Makes room for the rounded output, as the call below writes 48 bytes over its own input
        // although it is told 45.
        buf.resize(48);
        ASSERT_EQ(cipher_data(GetParam(), c.get(), buf.data(), buf.data(), 45, encrypt),
                  buf.data());
        EXPECT_EQ(buf, separate);
    }
}

// Bad input to the core in one table: each call is refused with null, writes
// nothing and allocates nothing. The valid edge counts (-1, 1, 72, 73, -32768,
// 32767) are pinned by KeySchedule.WhichKeyBytesCount above.
TEST_P(BufferRoutine, BadInputIsRefusedAndChangesNothing)
{
    struct Case {
        const char *what;
        bool key_schedule;  // InitializeBlowfish with a count of 0, else...
        uint32_t length;    // ...Blowfish_cipher_data with this length
    };
    // From 0xFFFFFFF9 up, rounding to whole blocks no longer fits 32 bits: 0xFFFFFFF9 + 7 wraps to
    // 0. The buffers hold only 16 bytes, so the refusal has to come before any data is touched.
    const Case cases[] = {
        {"key count 0", true, 0},
        {"length 0", false, 0},
        {"length 0xFFFFFFF9", false, 0xFFFFFFF9u},
        {"length 0xFFFFFFFA", false, 0xFFFFFFFAu},
        {"length 0xFFFFFFFB", false, 0xFFFFFFFBu},
        {"length 0xFFFFFFFC", false, 0xFFFFFFFCu},
        {"length 0xFFFFFFFD", false, 0xFFFFFFFDu},
        {"length 0xFFFFFFFE", false, 0xFFFFFFFEu},
        {"length 0xFFFFFFFF", false, 0xFFFFFFFFu},
    };
    const Bytes key = bytes_of("key");
    const Bytes in(16, 1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (int encrypt : {1, 0}) {
            Bytes out(16, 0xEE);
#ifdef QUARNEL_ALLOC_SEAM
            // Reset right before the call, so that the count read below belongs to this call
            // alone.
            alloc_hooks_reset(0);
#endif
            if (k.key_schedule)
                EXPECT_EQ(InitializeBlowfish(key.data(), 0), nullptr);
            else
                EXPECT_EQ(
                    cipher_data(GetParam(), c.get(), out.data(), in.data(), k.length, encrypt),
                    nullptr);
            EXPECT_EQ(out, Bytes(16, 0xEE));
#ifdef QUARNEL_ALLOC_SEAM
            EXPECT_EQ(alloc_hooks_stats().allocations, 0u);
#endif
        }
    }
}

// The list is built from kernels_here, so a kernel this machine cannot run gets no tests instead
// of failing ones.
INSTANTIATE_TEST_SUITE_P(Kernels, BufferRoutine, ::testing::ValuesIn(kernels_here()),
                         KernelParamName());

}  // namespace
