// The key schedule and the buffer routine on arbitrary bytes: the first two
// bytes are a key count (any 16-bit value, negative ones included), then come
// as many key bytes as the schedule may read, then the data.
//
// Checks: a count of 0 makes no context; a count of magnitude 72 or more keys
// as 72 does; the buffer routine over the whole (multi-block) data agrees with
// per-block Blowfish_encipher and Blowfish_decipher on big-endian halves, in
// place as well as into a separate buffer and into outputs overlapping the
// input ahead and behind by amounts taken from the data, where nothing else
// in the arena may change; deciphering the encipherment gives the zero-padded
// data back.
#include "blowfish.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint32_t load_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The layout by definition: zero padding, then each block on its own.
Bytes by_blocks(const BlowfishContext *c, const Bytes &data, int encrypt)
{
    Bytes out((data.size() + 7) / 8 * 8, 0);
    std::memcpy(out.data(), data.data(), data.size());
    for (std::size_t k = 0; k < out.size(); k += 8) {
        uint32_t l = load_be32(&out[k]), r = load_be32(&out[k + 4]);
        if (encrypt)
            Blowfish_encipher(c, &l, &r);
        else
            Blowfish_decipher(c, &l, &r);
        store_be32(&out[k], l);
        store_be32(&out[k + 4], r);
    }
    return out;
}

// Through the buffer routine into a heap block of exactly the rounded size,
// so that a write past it is caught.
Bytes routine(const BlowfishContext *c, const Bytes &data, int encrypt, bool in_place)
{
    const std::size_t rounded = (data.size() + 7) / 8 * 8;
    unsigned char *out = static_cast<unsigned char *>(std::malloc(rounded));
    unsigned char *in = out;
    if (!in_place)
        in = static_cast<unsigned char *>(std::malloc(data.size()));
    std::memcpy(in, data.data(), data.size());
    CHECK(Blowfish_cipher_data(c, out, in, static_cast<uint32_t>(data.size()), encrypt) == out);
    Bytes result(out, out + rounded);
    if (!in_place)
        std::free(in);
    std::free(out);
    return result;
}

// Through the buffer routine with the output `shift` bytes ahead of the input
// (behind when negative) in one heap arena: the output must be `expected` and
// every other byte of the arena as it was.
void overlapped(const BlowfishContext *c, const Bytes &data, int encrypt, std::ptrdiff_t shift,
                const Bytes &expected)
{
    const std::size_t margin = std::size_t(shift < 0 ? -shift : shift);
    const std::size_t size = 2 * margin + expected.size();
    unsigned char *arena = static_cast<unsigned char *>(std::malloc(size));
    std::memset(arena, 0xA5, size);
    std::memcpy(arena + margin, data.data(), data.size());
    Bytes want(arena, arena + size);
    std::memcpy(&want[margin + shift], expected.data(), expected.size());
    unsigned char *out = arena + margin + shift;
    CHECK(Blowfish_cipher_data(c, out, arena + margin, static_cast<uint32_t>(data.size()),
                               encrypt) == out);
    CHECK(std::memcmp(arena, want.data(), size) == 0);
    std::free(arena);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 2)
        return 0;
    const int16_t count = static_cast<int16_t>(bytes[0] | bytes[1] << 8);
    bytes += 2;
    size -= 2;
    const int magnitude = count < 0 ? -int(count) : int(count);
    const std::size_t read = magnitude < BF_KEY_MAX ? std::size_t(magnitude) : BF_KEY_MAX;

    // A heap copy of exactly the bytes the schedule may read.
    const std::size_t have = read < size ? read : size;
    unsigned char *key = static_cast<unsigned char *>(std::calloc(read ? read : 1, 1));
    std::memcpy(key, bytes, have);
    const Bytes data(bytes + have, bytes + size);

    BlowfishContext *c = InitializeBlowfish(key, count);
    if (count == 0) {
        CHECK(c == nullptr);
        std::free(key);
        return 0;
    }
    CHECK(c != nullptr);
    if (magnitude >= BF_KEY_MAX) {
        BlowfishContext *as72 = InitializeBlowfish(key, BF_KEY_MAX);
        CHECK(std::memcmp(c, as72, sizeof *c) == 0);
        FinishBlowfish(as72);
    }
    std::free(key);

    if (!data.empty()) {
        for (int encrypt : {1, 0}) {
            const Bytes expected = by_blocks(c, data, encrypt);
            CHECK(routine(c, data, encrypt, false) == expected);
            CHECK(routine(c, data, encrypt, true) == expected);
            // Short shifts from the first and last bytes, long ones from the length.
            const std::ptrdiff_t near = 1 + data.front() % 64;
            const std::ptrdiff_t far = std::ptrdiff_t(
                1 + (std::size_t(data.back()) << 8 | data.front()) % data.size());
            for (std::ptrdiff_t shift : {near, -near, far, -far})
                overlapped(c, data, encrypt, shift, expected);
        }
        Bytes padded = data;
        padded.resize((data.size() + 7) / 8 * 8, 0);
        CHECK(routine(c, routine(c, data, 1, false), 0, true) == padded);
    }
    FinishBlowfish(c);
    return 0;
}
