// The buffer routine, which fixes the cipher-text layout.
#include "blowfish.h"
#include "bf_round.h"

#include <string.h>

namespace {

// Largest length whose rounding up to whole blocks still fits in 32 bits.
const uint32_t kMaxLength = UINT32_MAX & ~uint32_t(BF_BLOCK - 1);

}  // namespace

extern "C" {

unsigned char *Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                    const unsigned char *in, uint32_t length, int encrypt)
{
    if (length == 0 || length > kMaxLength)
        return NULL;
    if (encrypt)
        bf_walk<BF_LANES, true>(context, out, in, length);
    else
        bf_walk<BF_LANES, false>(context, out, in, length);
    return out;
}

}  // extern "C"
