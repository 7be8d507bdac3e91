// Context life, key schedule and the single-block transforms.
#include "blowfish.h"
#include "bf_round.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

void Blowfish_encipher(const BlowfishContext *context, uint32_t *left, uint32_t *right)
{
    bf_encipher_block(context, left, right);
}

void Blowfish_decipher(const BlowfishContext *context, uint32_t *left, uint32_t *right)
{
    bf_decipher_block(context, left, right);
}

BlowfishContext *InitializeBlowfish(const unsigned char *key, int16_t length)
{
    if (length == 0)
        return NULL;
    // int keeps -32768 representable as its magnitude.
    const int n = length < 0 ? -int(length) : int(length);

    BlowfishContext *c = static_cast<BlowfishContext *>(malloc(sizeof *c));
    if (c == NULL)
        return NULL;
    memcpy(c->P, bf_P, sizeof c->P);
    memcpy(c->S, bf_S, sizeof c->S);

    // The key is a cyclic big-endian byte stream; 18 words read at most 72 bytes.
    int j = 0;
    for (int i = 0; i < BF_P_WORDS; ++i) {
        uint32_t w = 0;
        for (int k = 0; k < 4; ++k) {
            w = w << 8 | key[j];
            j = j + 1 == n ? 0 : j + 1;
        }
        c->P[i] ^= w;
    }

    // Each encipherment sees the entries replaced so far.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < BF_P_WORDS; i += 2) {
        bf_encipher_block(c, &l, &r);
        c->P[i] = l;
        c->P[i + 1] = r;
    }
    for (int s = 0; s < BF_S_BOXES; ++s) {
        for (int i = 0; i < BF_S_WORDS; i += 2) {
            bf_encipher_block(c, &l, &r);
            c->S[s][i] = l;
            c->S[s][i + 1] = r;
        }
    }
    return c;
}

void FinishBlowfish(BlowfishContext *context)
{
    bf_wipe(context, sizeof *context);
    free(context);
}

}  // extern "C"
