/*
 * Reads known-answer files into rows of fields, converts bytes to and from hex and text, and
 * drives the cipher core for the tests. Rows come from read_vectors, and from_hex turns their
 * fields into bytes. The cipher helper makes a context, uses it for one buffer and frees it, so
 * its calls share no context. The kernel helpers pick an implementation of the buffer routine by
 * number.
 */
#include "support.h"

#include "bf_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef QUARNEL_TEST_DATA
#error "QUARNEL_TEST_DATA must name the folder of the known-answer files"
#endif

Bytes from_hex(const std::string &hex)
{
    // Takes two digits at a time, so "0AFF" gives 10 and 255. An odd last digit is dropped, and
    // std::stoul throws when a pair holds no number.
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string string_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::vector<VectorLine> read_vectors(const std::string &name)
{
    const std::string path = std::string(QUARNEL_TEST_DATA) + "/" + name;
    std::ifstream file(path);
    // An unreadable file records a failure but still returns no rows, so callers check the row
    // count before looping.
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    std::vector<VectorLine> lines;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        std::istringstream words(line);
        VectorLine v{number, {}};
        for (std::string w; words >> w;)
            v.fields.push_back(w);
        // A blank line has no fields, so emptiness is tested before fields[0]. Skipped lines still
        // count in number, which stays the file's own line number.
        if (!v.fields.empty() && v.fields[0][0] != '#')
            lines.push_back(v);
    }
    return lines;
}

Bytes cipher(const std::string &key, const Bytes &data, bool encrypt)
{
    BlowfishContext *c = InitializeBlowfish(reinterpret_cast<const unsigned char *>(key.data()),
                                            static_cast<int16_t>(key.size()));
    if (c == nullptr)
        return {};
    // Rounds up to whole blocks: 13 bytes give (13 + 7) / 8 * 8 = 16.
    Bytes out((data.size() + 7) / 8 * 8);
    if (!data.empty())
        Blowfish_cipher_data(c, out.data(), data.data(), static_cast<uint32_t>(data.size()),
                             encrypt);
    FinishBlowfish(c);
    return out;
}

std::vector<int> kernels_here()
{
    std::vector<int> here;
    for (int k = 0; k < BF_KERNEL_COUNT; ++k)
        if (bf_kernel_runs(k))
            here.push_back(k);
    return here;
}

unsigned char *cipher_data(int kernel, const BlowfishContext *context, unsigned char *out,
                           const unsigned char *in, uint32_t length, int encrypt)
{
    if (kernel == bf_kernel_chosen())
        return Blowfish_cipher_data(context, out, in, length, encrypt);
    return bf_cipher_data_kernel(kernel, context, out, in, length, encrypt);
}

std::string kernel_name(int kernel)
{
    const char *name = bf_kernel_name(kernel);
    return name ? name : "kernel" + std::to_string(kernel);
}

Bytes pseudo_random(std::size_t size, uint32_t seed)
{
    Bytes out(size);
    // The + 1 keeps seed 0 from starting at state 0, which the shifts below could never leave.
    uint32_t x = seed * 2654435761u + 1;
    for (unsigned char &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}
