// Writes the cipher core's initial tables, cipher/bf_tab.cpp, from pi.
// Usage: bf_tabgen > cipher/bf_tab.cpp
#include "blowfish.h"
#include "pi_words.h"

#include <cstdio>

int main()
{
    const std::size_t total = BF_P_WORDS + BF_S_BOXES * BF_S_WORDS;
    const std::vector<uint32_t> w = pi_fraction_words(total);

    std::printf("// The initial tables: the first %zu words of the hexadecimal expansion of\n"
                "// the fractional part of pi, P first, then S-boxes 0 to 3.\n"
                "// Written by tools/bf_tabgen; do not edit.\n"
                "#include \"blowfish.h\"\n\n",
                total);
    std::printf("const uint32_t bf_P[BF_P_WORDS] = {");
    for (int i = 0; i < BF_P_WORDS; ++i)
        std::printf("%s0x%08X,", i % 6 ? " " : "\n    ", unsigned(w[i]));
    std::printf("\n};\n\nconst uint32_t bf_S[BF_S_BOXES][BF_S_WORDS] = {\n");
    for (int s = 0; s < BF_S_BOXES; ++s) {
        std::printf("    {");
        for (int i = 0; i < BF_S_WORDS; ++i)
            std::printf("%s0x%08X,", i % 6 ? " " : "\n        ",
                        unsigned(w[BF_P_WORDS + s * BF_S_WORDS + i]));
        std::printf("\n    },\n");
    }
    std::printf("};\n");
    return 0;
}
