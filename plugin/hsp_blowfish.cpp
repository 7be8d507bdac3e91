// The plug-in's exports: the host's calls mapped onto the cipher core.
#include "hsp_blowfish.h"
#include "blowfish.h"


namespace {

// Lengths are 32-bit values whatever the width of the argument.
int32_t low32(intptr_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

BlowfishContext *context_at(intptr_t address) { return reinterpret_cast<BlowfishContext *>(address); }

// In place: the buffer routine reads every block before it writes it, so no
// copy of the caller's buffer is needed, and nothing is allocated.
intptr_t transform(intptr_t buffer, intptr_t length, intptr_t context, int encrypt)
{
    const int32_t n = low32(length);
    if (n <= 0 || context == 0)
        return -1;
    unsigned char *caller = reinterpret_cast<unsigned char *>(buffer);
    const unsigned char *done =
        Blowfish_cipher_data(context_at(context), caller, caller, uint32_t(n), encrypt);
    return done == NULL ? -1 : 0;
}

}  // namespace

extern "C" {

intptr_t HSP_CALL hsp_blowfish_init(intptr_t key, intptr_t length, intptr_t, intptr_t)
{
    const int32_t n = low32(length);
    const int16_t count = static_cast<int16_t>(static_cast<uint16_t>(n));
    if (n == 0 || count == 0)
        return -1;
    BlowfishContext *c = InitializeBlowfish(reinterpret_cast<const unsigned char *>(key), count);
    // Unsigned arithmetic: the negation of an address is well defined.
    return static_cast<intptr_t>(0 - reinterpret_cast<uintptr_t>(c));
}

intptr_t HSP_CALL hsp_blowfish_clean(intptr_t context, intptr_t, intptr_t, intptr_t)
{
    if (context != 0)
        FinishBlowfish(context_at(context));
    return 0;
}

intptr_t HSP_CALL hsp_blowfish_encrypt(intptr_t buffer, intptr_t length, intptr_t context, intptr_t)
{
    return transform(buffer, length, context, 1);
}

intptr_t HSP_CALL hsp_blowfish_decrypt(intptr_t buffer, intptr_t length, intptr_t context, intptr_t)
{
    return transform(buffer, length, context, 0);
}

#if defined(_WIN32)
int HSP_CALL LibMain(void *, unsigned long, void *)
{
    return 1;
}
#endif

}  // extern "C"
