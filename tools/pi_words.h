// The hexadecimal expansion of pi's fractional part, computed with exact
// integer arithmetic. Shared by the table generator and the test that checks
// the compiled-in tables against it.
#ifndef QUARNEL_TOOLS_PI_WORDS_H
#define QUARNEL_TOOLS_PI_WORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The first `count` 32-bit words (eight hex digits each) after the point of
// pi = 3.243F6A88 85A308D3 ...; the first word is 0x243F6A88.
std::vector<uint32_t> pi_fraction_words(std::size_t count);

#endif
