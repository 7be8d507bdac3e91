// The plug-in's exports, called through the host layer the tests use, with
// arbitrary key lengths, buffer lengths (every bit of the argument, not only
// the low 32 that count) and buffers whose room follows the rule: the length
// rounded up to a multiple of 8, plus 0 to 8 spare bytes that must survive.
//
// Checks each result against the core compiled into this program: init
// refuses exactly the lengths whose low 32 or low 16 bits are 0 and otherwise
// makes the core's context; encrypt and decrypt refuse a low-32 count of 0 or
// less, and decrypt one that is not a multiple of 8, with the buffer
// untouched, and otherwise write exactly the core's result over the rounded
// length; a round trip returns the zero-padded data; only the handle's low
// 32 bits count, it is from 65536 to 2^31 - 1, and once cleaned it is refused.
#include "blowfish.h"
#include "host.h"

#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef QUARNEL_PLUGIN
#error "QUARNEL_PLUGIN must name the plug-in to load"
#endif

namespace {

using Bytes = std::vector<unsigned char>;

Plugin plugin;

const int32_t kMaxLength = 4096;  // keeps a run fast; the rule is the same for any size

intptr_t wide(uint32_t high, uint32_t low)
{
#if INTPTR_MAX > INT32_MAX
    return static_cast<intptr_t>(uint64_t(high) << 32 | low);
#else
    (void)high;
    return static_cast<intptr_t>(low);
#endif
}


// One encrypt or decrypt call on a fresh heap buffer of exactly the room.
void transform_call(FuzzedDataProvider &fdp, intptr_t handle, const BlowfishContext *model)
{
    const int encrypt = fdp.ConsumeBool();
    const bool nonpositive = fdp.ConsumeIntegralInRange(0, 7) == 0;
    const int32_t n = nonpositive ? fdp.ConsumeIntegralInRange<int32_t>(INT32_MIN, 0)
                                  : fdp.ConsumeIntegralInRange<int32_t>(1, kMaxLength);
    const bool refused = nonpositive || (!encrypt && n % 8 != 0);
    const intptr_t length = wide(fdp.ConsumeIntegral<uint32_t>(), static_cast<uint32_t>(n));
    const std::size_t rounded = refused ? 0 : (std::size_t(n) + 7) / 8 * 8;
    // A refused call gets a few bytes that must stay as they are.
    const std::size_t room = rounded + fdp.ConsumeIntegralInRange(refused ? 1 : 0, 8);

    Bytes original = fdp.ConsumeBytes<unsigned char>(room);
    original.resize(room, 0xA5);
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(room));
    std::memcpy(buf, original.data(), room);
    hsp_blowfish_fn fn = encrypt ? plugin.encrypt : plugin.decrypt;
    // Whatever a host leaves above the handle's 32 bits.
    const intptr_t h = wide(fdp.ConsumeIntegral<uint32_t>(), uint32_t(handle));
    const intptr_t r = fn(reinterpret_cast<intptr_t>(buf), length, h, 0);

    if (refused) {
        CHECK(r == -1 && std::memcmp(buf, original.data(), room) == 0);
    } else {
        Bytes expected = original;
        CHECK(Blowfish_cipher_data(model, expected.data(), original.data(), uint32_t(n), encrypt) ==
              expected.data());
        CHECK(r == 0 && std::memcmp(buf, expected.data(), room) == 0);
        // And back: the other direction over the rounded length.
        hsp_blowfish_fn back = encrypt ? plugin.decrypt : plugin.encrypt;
        CHECK(back(reinterpret_cast<intptr_t>(buf), wide(0, uint32_t(rounded)), handle, 0) == 0);
        Bytes padded(original.begin(), original.begin() + n);
        padded.resize(rounded, 0);
        CHECK(std::memcmp(buf, padded.data(), rounded) == 0);
    }
    std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string error;
    if (!plugin_load(&plugin, QUARNEL_PLUGIN, &error)) {
        std::fprintf(stderr, "fuzz_plugin: %s\n", error.c_str());
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    FuzzedDataProvider fdp(bytes, size);
    const uint32_t low = fdp.ConsumeIntegral<uint32_t>();
    const intptr_t key_length = wide(fdp.ConsumeIntegral<uint32_t>(), low);
    const int16_t count = static_cast<int16_t>(low & 0xFFFF);
    const int magnitude = count < 0 ? -int(count) : int(count);
    const std::size_t read = magnitude < BF_KEY_MAX ? std::size_t(magnitude) : BF_KEY_MAX;

    // A heap copy of exactly the key bytes the schedule may read.
    Bytes key_bytes = fdp.ConsumeBytes<unsigned char>(read);
    key_bytes.resize(read, 0);
    unsigned char *key = static_cast<unsigned char *>(std::malloc(read ? read : 1));
    if (read != 0)
        std::memcpy(key, key_bytes.data(), read);

    const intptr_t r = plugin.init(reinterpret_cast<intptr_t>(key), key_length, 0, 0);
    if (low == 0 || count == 0) {
        CHECK(r == -1);
        std::free(key);
        return 0;
    }
    CHECK(r != 0 && r != -1);
    const intptr_t handle = static_cast<intptr_t>(0 - static_cast<uintptr_t>(r));
    BlowfishContext *model = InitializeBlowfish(key, count);
    std::free(key);
    CHECK(handle >= 65536 && handle <= INT32_MAX);

    for (int calls = 0; calls < 8 && fdp.remaining_bytes() > 0; ++calls)
        transform_call(fdp, handle, model);

    FinishBlowfish(model);
    CHECK(plugin.clean(handle, 0, 0, 0) == 0);
    unsigned char block[8] = {0};
    CHECK(plugin.encrypt(reinterpret_cast<intptr_t>(block), 8, handle, 0) == -1);
    return 0;
}
