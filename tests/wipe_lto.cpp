// bf_wipe as the last use of a heap block before free, built at -O3 with
// link-time optimisation and bf_wipe's own source in the link, so that the
// optimiser sees through the call and could take the zeroing for a dead store.
// The allocator seam looks at the block as it is released: it must be all
// zeros. Exits 0 when it is, 1 with a message when it is not.
#include "alloc_hooks.h"
#include "blowfish.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    alloc_hooks_reset(0);
    const std::size_t size = 64;
    unsigned char *secret = static_cast<unsigned char *>(std::malloc(size));
    if (secret == nullptr)
        return 1;
    // Contents the optimiser cannot know, used once, then wiped and released.
    std::memset(secret, 0x5A ^ argc, size);
    std::strncpy(reinterpret_cast<char *>(secret), argv[0], size - 1);
    std::printf("first byte %d\n", secret[size / 2]);
    bf_wipe(secret, size);
    std::free(secret);

    std::size_t count = 0;
    const Release *r = alloc_hooks_releases(&count);
    if (count != 1 || r[0].size != size || !r[0].zero) {
        std::printf("the block was released holding data: bf_wipe was optimised away\n");
        return 1;
    }
    std::printf("the block was zero at release\n");
    return 0;
}
