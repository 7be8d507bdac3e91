// Helpers shared by the tests: hex, the known-answer files, and the kit's
// cipher applied to whole strings through the core.
#ifndef QUARNEL_TESTS_SUPPORT_H
#define QUARNEL_TESTS_SUPPORT_H

#include "blowfish.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

Bytes from_hex(const std::string &hex);
std::string to_hex(const Bytes &bytes);
Bytes bytes_of(const std::string &s);
std::string string_of(const Bytes &b);

// One non-comment line of a file in tests/data, split at white space.
struct VectorLine {
    int number;
    std::vector<std::string> fields;
};
std::vector<VectorLine> read_vectors(const std::string &name);

// Enciphers or deciphers `data` with the key bytes `key` through the buffer
// routine: the result is `data` rounded up to whole blocks.
Bytes cipher(const std::string &key, const Bytes &data, bool encrypt);
inline Bytes encipher(const std::string &key, const Bytes &data) { return cipher(key, data, true); }
inline Bytes decipher(const std::string &key, const Bytes &data) { return cipher(key, data, false); }

// The buffer routine's kernels that run on this machine (bf_kernels.h), the
// portable walk first, and the routine through one of them: the public
// Blowfish_cipher_data itself for the kernel it chooses, so that a test run
// over every kernel runs the routine the kit's users call too.
std::vector<int> kernels_here();
unsigned char *cipher_data(int kernel, const BlowfishContext *context, unsigned char *out,
                           const unsigned char *in, uint32_t length, int encrypt);
// The kernel's name for SCOPED_TRACE, and for the names of tests
// parameterised by kernel (INSTANTIATE_TEST_SUITE_P's last argument).
std::string kernel_name(int kernel);
struct KernelParamName {
    template <typename Info>
    std::string operator()(const Info &info) const { return kernel_name(info.param); }
};

// Deterministic pseudo-random bytes for property tests.
Bytes pseudo_random(std::size_t size, uint32_t seed);

#endif
