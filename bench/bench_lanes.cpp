// The buffer routine against the serial single-block loop over 1 MiB, with
// nothing but the standard library, for targets that have no Google
// Benchmark: above all the 32-bit Windows build, run under Wine, where few
// registers make the number of interleaved lanes a trade-off (BF_LANES).
// Prints MB/s for both and their ratio, best of several repetitions.
#include "blowfish.h"
#include "serial_loop.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

const std::size_t kSize = 1 << 20;
const int kPasses = 32;        // buffers per timed repetition
const int kRepetitions = 7;

template <typename Work>
double best_rate(Work work)
{
    double best = 0;
    for (int rep = 0; rep < kRepetitions; ++rep) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPasses; ++i)
            work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double rate = double(kSize) * kPasses / took.count();
        if (rate > best)
            best = rate;
    }
    return best;
}

}  // namespace

int main()
{
    static const unsigned char key[] = "a benchmark password";
    BlowfishContext *c = InitializeBlowfish(key, sizeof key - 1);
    if (c == nullptr)
        return 1;
    std::vector<unsigned char> in(kSize), out(kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        in[i] = static_cast<unsigned char>(i * 131 + 7);

    std::printf("1 MiB buffers, MB/s (10^6 bytes per second), best of %d, %d interleaved lanes\n",
                kRepetitions, int(BF_LANES));
    bool no_slower = true;
    for (int encrypt : {1, 0}) {
        const double fast = best_rate(
            [&] { Blowfish_cipher_data(c, out.data(), in.data(), uint32_t(kSize), encrypt); });
        const double slow = best_rate([&] { serial_loop(c, out.data(), in.data(), kSize, encrypt); });
        std::printf("%-9s cipher_data %6.0f  serial_loop %6.0f  ratio %.2fx\n",
                    encrypt ? "encipher" : "decipher", fast / 1e6, slow / 1e6, fast / slow);
        no_slower = no_slower && fast >= slow;
    }
    std::printf("interleaved path no slower than the serial one: %s\n", no_slower ? "yes" : "NO");
    FinishBlowfish(c);
    return 0;
}
