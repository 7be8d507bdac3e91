// The buffer routine, which fixes the cipher-text layout, and the choice of
// the kernel its walk runs on.
#include "blowfish.h"
#include "bf_kernels.h"
#include "bf_round.h"

#include <atomic>
#include <string.h>

#if defined(QUARNEL_KERNEL_X86_64)
#include <cpuid.h>
#endif

namespace {

// Largest length whose rounding up to whole blocks still fits in 32 bits.
const uint32_t kMaxLength = UINT32_MAX & ~uint32_t(BF_BLOCK - 1);

// The kernels in the walk's place for the runs: `bytes` is a whole number of
// their runs. Each calls its kernel by name: a call through a pointer would
// be checked by clang's -fsanitize=function, whose runtime a C host of the
// sanitizer build's plug-in does not link.
#if defined(QUARNEL_KERNEL_X86_64)
template <bool Encrypt>
struct X86_64Runs {
    const BlowfishContext *c;
    void operator()(unsigned char *out, const unsigned char *in, uint32_t bytes) const
    {
        const size_t runs = bytes / (BF_X86_64_LANES * BF_BLOCK);
        if (Encrypt)
            bf_x86_64_encipher(c, out, in, runs);
        else
            bf_x86_64_decipher(c, out, in, runs);
    }
};
#endif

#if defined(QUARNEL_KERNEL_I386)
template <bool Encrypt>
struct I386Runs {
    const BlowfishContext *c;
    void operator()(unsigned char *out, const unsigned char *in, uint32_t bytes) const
    {
        const size_t runs = bytes / (BF_I386_LANES * BF_BLOCK);
        if (Encrypt)
            bf_i386_encipher(c, out, in, runs);
        else
            bf_i386_decipher(c, out, in, runs);
    }
};
#endif

#if defined(QUARNEL_KERNEL_X86_64)
// The features the x86-64 kernel needs: MOVBE (CPUID leaf 1 ECX bit 22) and
// BMI1 (leaf 7 subleaf 0 EBX bit 3). Several processors have one of them and
// not the other; either missing stops the kernel on an invalid instruction.
const uint32_t kMovbe = 1u << 22;
const uint32_t kBmi1 = 1u << 3;
#endif

// -1 until the first call that needs it asks CPUID; constant-initialised, so
// the plug-in, which runs no start-up code, has it too. Threads that race on
// the first call find the same answer and store the same value.
std::atomic<int> chosen_kernel{-1};

}  // namespace

extern "C" {

const char *bf_kernel_name(int k)
{
    switch (k) {
    case BF_KERNEL_PORTABLE:
        return "portable";
    case BF_KERNEL_X86_64:
        return "x86_64";
    case BF_KERNEL_I386:
        return "i386";
    default:
        return NULL;
    }
}

int bf_kernel_lanes(int k)
{
    switch (k) {
    case BF_KERNEL_PORTABLE:
        return BF_LANES;
    case BF_KERNEL_X86_64:
        return BF_X86_64_LANES;
    case BF_KERNEL_I386:
        return BF_I386_LANES;
    default:
        return 0;
    }
}

BfProcessor bf_processor_here(void)
{
    BfProcessor p = {0, 0};
#if defined(QUARNEL_KERNEL_X86_64)
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d))
        p.leaf1_ecx = c;
    if (__get_cpuid_max(0, NULL) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        p.leaf7_ebx = b;
    }
#endif
    return p;
}

int bf_kernel_runs_on(int k, const BfProcessor *p)
{
    switch (k) {
    case BF_KERNEL_PORTABLE:
        return 1;
#if defined(QUARNEL_KERNEL_X86_64)
    case BF_KERNEL_X86_64:
        return (p->leaf1_ecx & kMovbe) != 0 && (p->leaf7_ebx & kBmi1) != 0;
#endif
#if defined(QUARNEL_KERNEL_I386)
    case BF_KERNEL_I386:
        return 1;  // any 32-bit x86 since the 486
#endif
    default:
        (void)p;
        return 0;
    }
}

int bf_kernel_choose(const BfProcessor *p)
{
    for (int k = BF_KERNEL_COUNT - 1; k > BF_KERNEL_PORTABLE; --k)
        if (bf_kernel_runs_on(k, p))
            return k;
    return BF_KERNEL_PORTABLE;
}

int bf_kernel_runs(int k)
{
    const BfProcessor here = bf_processor_here();
    return bf_kernel_runs_on(k, &here);
}

int bf_kernel_chosen(void)
{
    int k = chosen_kernel.load(std::memory_order_relaxed);
    if (k < 0) {
        const BfProcessor here = bf_processor_here();
        k = bf_kernel_choose(&here);
        chosen_kernel.store(k, std::memory_order_relaxed);
    }
    return k;
}

unsigned char *bf_cipher_data_kernel(int k, const BlowfishContext *context, unsigned char *out,
                                     const unsigned char *in, uint32_t length, int encrypt)
{
    if (length == 0 || length > kMaxLength)
        return NULL;
    switch (k) {
#if defined(QUARNEL_KERNEL_X86_64)
    case BF_KERNEL_X86_64:
        if (encrypt)
            bf_walk_runs<BF_X86_64_LANES, true>(context, out, in, length,
                                                X86_64Runs<true>{context});
        else
            bf_walk_runs<BF_X86_64_LANES, false>(context, out, in, length,
                                                 X86_64Runs<false>{context});
        break;
#endif
#if defined(QUARNEL_KERNEL_I386)
    case BF_KERNEL_I386:
        if (encrypt)
            bf_walk_runs<BF_I386_LANES, true>(context, out, in, length, I386Runs<true>{context});
        else
            bf_walk_runs<BF_I386_LANES, false>(context, out, in, length, I386Runs<false>{context});
        break;
#endif
    default:
        if (encrypt)
            bf_walk<BF_LANES, true>(context, out, in, length);
        else
            bf_walk<BF_LANES, false>(context, out, in, length);
    }
    return out;
}

unsigned char *Blowfish_cipher_data(const BlowfishContext *context, unsigned char *out,
                                    const unsigned char *in, uint32_t length, int encrypt)
{
    return bf_cipher_data_kernel(bf_kernel_chosen(), context, out, in, length, encrypt);
}

}  // extern "C"
