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

// Deterministic pseudo-random bytes for property tests.
Bytes pseudo_random(std::size_t size, uint32_t seed);

#endif
