// The baseline the buffer routine is measured against, shared by the
// benchmarks.
#ifndef QUARNEL_BENCH_SERIAL_LOOP_H
#define QUARNEL_BENCH_SERIAL_LOOP_H

#include "bf_round.h"
#include "blowfish.h"

#include <cstddef>

// The block-by-block shape the buffer routine had before it interleaved:
// each block alone through the unrolled single-block network, F inline. It
// needs no work buffer, so it is a stricter baseline than that routine was.
inline void serial_loop(const BlowfishContext *c, unsigned char *out, const unsigned char *in,
                        std::size_t length, int encrypt)
{
    for (std::size_t k = 0; k < length; k += BF_BLOCK) {
        uint32_t l = uint32_t(in[k]) << 24 | uint32_t(in[k + 1]) << 16 |
                     uint32_t(in[k + 2]) << 8 | in[k + 3];
        uint32_t r = uint32_t(in[k + 4]) << 24 | uint32_t(in[k + 5]) << 16 |
                     uint32_t(in[k + 6]) << 8 | in[k + 7];
        if (encrypt)
            bf_encipher_block(c, &l, &r);
        else
            bf_decipher_block(c, &l, &r);
        for (int i = 0; i < 4; ++i) {
            out[k + i] = static_cast<unsigned char>(l >> (24 - 8 * i));
            out[k + 4 + i] = static_cast<unsigned char>(r >> (24 - 8 * i));
        }
    }
}

#endif
