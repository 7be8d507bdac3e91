// The buffer routine and the plug-in with nothing but the standard library and
// the host layer, for targets that have no Google Benchmark: above all the
// 32-bit Windows build, run under Wine, where few registers make the number
// of interleaved lanes a trade-off (BF_LANES). Prints, in MB/s, best of
// several repetitions:
//   - the routine over 1 MiB against the serial single-block loop;
//   - the lane sweep: the routine's walk with 2 to 8 lanes over 1 MiB, each as
//     a ratio to the serial loop (the table in bf_round.h);
//   - one plug-in call, through its real exports, on 64 KiB, 1 MiB and 64 MiB,
//     each as a ratio to the 64 KiB calls.
// The plug-in's path is the first argument, or the one built alongside.
#include "bf_kernels.h"
#include "bf_round.h"
#include "blowfish.h"
#include "host.h"
#include "serial_loop.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::size_t kSize = 1 << 20;
const std::size_t kBytesPerRepetition = 32 << 20;  // enough to time at any buffer size
const int kRepetitions = 7;
const std::size_t kCallSizes[] = {64 << 10, 1 << 20, 64 << 20};

// Best rate of `work`, which transforms `size` bytes per call.
template <typename Work>
double best_rate(std::size_t size, Work work)
{
    const std::size_t calls = size >= kBytesPerRepetition ? 1 : kBytesPerRepetition / size;
    double best = 0;
    for (int rep = 0; rep < kRepetitions; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < calls; ++i)
            work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double rate = double(size) * double(calls) / took.count();
        if (rate > best)
            best = rate;
    }
    return best;
}

// The core's clock in Hz, from a chain of dependent one-cycle adds: the
// cycles per block below are at this clock, whatever the time-stamp counter's
// rate. 0 where there is no such chain to time.
double core_clock()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    const int kAdds = 1000, kLoops = 200000;
    double best = 0;
    for (int rep = 0; rep < kRepetitions; ++rep) {
        unsigned x = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLoops; ++i)
            __asm__ volatile(".rept 1000\n\taddl %1, %0\n\t.endr" : "+r"(x) : "r"(1u));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double hz = double(kAdds) * kLoops / took.count();
        if (hz > best)
            best = hz;
    }
    return best;
#else
    return 0;
#endif
}

// Every kernel here against the portable walk and the serial loop, in place,
// each figure the best of its repetitions taken in turn with the others, so
// that a slow spell of the machine costs them all alike.
void kernels_table(const BlowfishContext *c, double clock)
{
    std::vector<int> kernels;
    for (int k = 0; k < BF_KERNEL_COUNT; ++k)
        if (bf_kernel_runs(k))
            kernels.push_back(k);
    std::printf("kernel chosen: %s; kernels here:", bf_kernel_name(bf_kernel_chosen()));
    for (int k : kernels)
        std::printf(" %s", bf_kernel_name(k));
    std::printf("\n");
    if (clock > 0)
        std::printf("core clock %.2f GHz (a chain of adds); cycles per block at that clock\n",
                    clock / 1e9);
    std::printf("in place, MB/s (cycles per block), best of %d taken in turn; ratio to portable\n",
                kRepetitions);
    for (std::size_t size : {std::size_t(64) << 10, std::size_t(16) << 20}) {
        std::vector<unsigned char> buf(size, 0x5A);
        for (int encrypt : {1, 0}) {
            const std::size_t calls = size >= kBytesPerRepetition ? 1 : kBytesPerRepetition / size;
            const std::size_t variants = kernels.size() + 1;  // the serial loop last
            std::vector<double> best(variants, 0);
            for (int rep = 0; rep < kRepetitions; ++rep)
                for (std::size_t v = 0; v < variants; ++v) {
                    const auto start = std::chrono::steady_clock::now();
                    for (std::size_t i = 0; i < calls; ++i) {
                        if (v < kernels.size())
                            bf_cipher_data_kernel(kernels[v], c, buf.data(), buf.data(),
                                                  uint32_t(size), encrypt);
                        else
                            serial_loop(c, buf.data(), buf.data(), size, encrypt);
                    }
                    const std::chrono::duration<double> took =
                        std::chrono::steady_clock::now() - start;
                    const double rate = double(size) * double(calls) / took.count();
                    if (rate > best[v])
                        best[v] = rate;
                }
            std::printf("%-9s %6s", encrypt ? "encipher" : "decipher",
                        size >= 1 << 20 ? (std::to_string(size >> 20) + " MiB").c_str()
                                        : (std::to_string(size >> 10) + " KiB").c_str());
            for (std::size_t v = 0; v < variants; ++v) {
                const char *name = v < kernels.size() ? bf_kernel_name(kernels[v]) : "serial";
                std::printf("  %s %4.0f", name, best[v] / 1e6);
                if (clock > 0)
                    std::printf(" (%.1f)", clock / (best[v] / BF_BLOCK));
                if (v != 0)
                    std::printf(" %.2fx", best[v] / best[0]);
            }
            std::printf("\n");
        }
    }
}

template <int N>
void sweep_one(const BlowfishContext *c, unsigned char *out, const unsigned char *in, int encrypt,
               double serial)
{
    const double rate = best_rate(kSize, [&] {
        if (encrypt)
            bf_walk<N, true>(c, out, in, uint32_t(kSize));
        else
            bf_walk<N, false>(c, out, in, uint32_t(kSize));
    });
    std::printf(" %d:%.2f", N, rate / serial);
}

void plugin_calls(const char *path)
{
    Plugin plugin;
    std::string error;
    if (!plugin_load(&plugin, path, &error)) {
        std::printf("plug-in not loaded (%s): no call figures\n", error.c_str());
        return;
    }
    static const unsigned char key[] = "a benchmark password";
    const intptr_t r = plugin.init(reinterpret_cast<intptr_t>(key), sizeof key - 1, 0, 0);
    const intptr_t handle = static_cast<intptr_t>(0 - static_cast<uintptr_t>(r));
    std::printf("one plug-in call in place, by buffer size, MB/s and ratio to 64 KiB calls\n");
    for (int encrypt : {1, 0}) {
        const hsp_blowfish_fn fn = encrypt ? plugin.encrypt : plugin.decrypt;
        std::printf("%-9s", encrypt ? "encipher" : "decipher");
        double small = 0;
        for (std::size_t size : kCallSizes) {
            std::vector<unsigned char> buf(size, 0x5A);
            bool ok = true;
            const double rate = best_rate(size, [&] {
                ok = fn(reinterpret_cast<intptr_t>(buf.data()), intptr_t(size), handle, 0) == 0 && ok;
            });
            if (small == 0)
                small = rate;
            std::printf("  %s %4.0f (%.2fx)%s",
                        size >= 1 << 20 ? (std::to_string(size >> 20) + " MiB").c_str()
                                        : (std::to_string(size >> 10) + " KiB").c_str(),
                        rate / 1e6, rate / small, ok ? "" : " FAILED");
        }
        std::printf("\n");
    }
    plugin.clean(handle, 0, 0, 0);
    plugin_unload(&plugin);
}

}  // namespace

int main(int argc, char **argv)
{
    static const unsigned char key[] = "a benchmark password";
    BlowfishContext *c = InitializeBlowfish(key, sizeof key - 1);
    if (c == nullptr)
        return 1;
    std::vector<unsigned char> in(kSize), out(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        in[i] = static_cast<unsigned char>(i * 131 + 7);

    kernels_table(c, core_clock());

    std::printf("1 MiB buffers, MB/s (10^6 bytes per second), best of %d, %d interleaved lanes\n",
                kRepetitions, int(BF_LANES));
    bool no_slower = true;
    for (int encrypt : {1, 0}) {
        const double fast = best_rate(kSize, [&] {
            Blowfish_cipher_data(c, out.data(), in.data(), uint32_t(kSize), encrypt);
        });
        const double slow =
            best_rate(kSize, [&] { serial_loop(c, out.data(), in.data(), kSize, encrypt); });
        std::printf("%-9s cipher_data %6.0f  serial_loop %6.0f  ratio %.2fx\n",
                    encrypt ? "encipher" : "decipher", fast / 1e6, slow / 1e6, fast / slow);
        no_slower = no_slower && fast >= slow;
    }
    std::printf("interleaved path no slower than the serial one: %s\n", no_slower ? "yes" : "NO");

    std::printf("lane sweep, lanes:ratio to the serial loop over 1 MiB\n");
    for (int encrypt : {1, 0}) {
        const double serial =
            best_rate(kSize, [&] { serial_loop(c, out.data(), in.data(), kSize, encrypt); });
        std::printf("%-9s", encrypt ? "encipher" : "decipher");
        sweep_one<2>(c, out.data(), in.data(), encrypt, serial);
        sweep_one<3>(c, out.data(), in.data(), encrypt, serial);
        sweep_one<4>(c, out.data(), in.data(), encrypt, serial);
        sweep_one<5>(c, out.data(), in.data(), encrypt, serial);
        sweep_one<6>(c, out.data(), in.data(), encrypt, serial);
        sweep_one<8>(c, out.data(), in.data(), encrypt, serial);
        std::printf("\n");
    }
    FinishBlowfish(c);

    plugin_calls(argc > 1 ? argv[1] : QUARNEL_PLUGIN);
    return 0;
}
