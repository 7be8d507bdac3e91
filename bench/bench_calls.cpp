// Small plug-in calls on several threads: encrypts of 8, 64 and 512 bytes and
// 64 KiB through the plug-in's real exports, on 1, 2, 4 and 8 threads, each
// thread with a context of its own. Every plug-in named on the command line
// is loaded by this one process and timed in turn, row by row, so that two
// builds (this one and an older release, say) are compared under the same
// load. It prints calls a second and MB/s, the medians of the rounds, and for
// a second plug-in the first's time per call over the second's ("time 1/2");
// "xone" is a row's calls a second over one thread's.
//
//     bench_calls [--rounds N] [--ms MS] [PLUGIN [BASELINE ...]]
//
// PLUGIN defaults to the build's own; pin the process to the processors to
// measure on (taskset -c 8-11 bench_calls ...).
#include "host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kSizes[] = {8, 64, 512, 64 << 10};
const int kThreads[] = {1, 2, 4, 8};

using Clock = std::chrono::steady_clock;

// Calls a second of `threads` threads, each enciphering its own `size`-byte
// buffer with its own context for `ms` milliseconds.
double calls_per_second(const Plugin &p, int threads, int size, int ms)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long long> counts(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            const std::string key = "bench thread " + std::to_string(t);
            const intptr_t r = p.init(reinterpret_cast<intptr_t>(key.data()), intptr_t(key.size()), 0, 0);
            const intptr_t h = static_cast<intptr_t>(0 - static_cast<uintptr_t>(r));
            // Each thread's buffer on cache lines of its own: small buffers
            // side by side on the heap share a line, and how the heap lays
            // them out differs from build to build (one init more or less
            // before them), so a shared line would time the heap, not the
            // plug-in (8 bytes on 4 threads under Wine: 1.25 to 1.5 times one
            // thread's calls, not 4).
            const std::size_t kLine = 128;
            std::vector<unsigned char> store(std::size_t(size) + 2 * kLine, static_cast<unsigned char>(t));
            const intptr_t b = (reinterpret_cast<intptr_t>(store.data()) + intptr_t(kLine) - 1) & ~intptr_t(kLine - 1);
            ++ready;
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            long long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (p.encrypt(b, size, h, 0) != 0) {
                    std::fprintf(stderr, "bench_calls: encrypt failed\n");
                    std::exit(1);
                }
                ++n;
            }
            counts[std::size_t(t)] = n;
            p.clean(h, 0, 0, 0);
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop.store(true);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::thread &t : pool)
        t.join();
    long long total = 0;
    for (long long n : counts)
        total += n;
    return double(total) / seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 5, ms = 200;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--ms") == 0 && i + 1 < argc)
            ms = std::max(10, std::atoi(argv[++i]));
        else
            paths.push_back(argv[i]);
    }
    if (paths.empty())
        paths.push_back(QUARNEL_PLUGIN);
    std::vector<Plugin> plugins(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string error;
        if (!plugin_load(&plugins[i], paths[i], &error)) {
            std::fprintf(stderr, "bench_calls: %s\n", error.c_str());
            return 1;
        }
        std::printf("plug-in %zu: %s\n", i + 1, paths[i].c_str());
    }
    std::printf("hardware threads: %u; %d rounds of %d ms a row, medians\n\n",
                std::thread::hardware_concurrency(), rounds, ms);

    std::printf("%8s %7s", "bytes", "threads");
    for (std::size_t i = 0; i < plugins.size(); ++i)
        std::printf(" | %13s %9s %5s", ("calls/s " + std::to_string(i + 1)).c_str(), "MB/s", "xone");
    if (plugins.size() > 1)
        std::printf(" | time 1/2");
    std::printf("\n");
    for (int size : kSizes) {
        std::vector<double> one(plugins.size(), 0);
        for (int threads : kThreads) {
            std::vector<std::vector<double>> rates(plugins.size());
            for (int r = 0; r < rounds; ++r)
                for (std::size_t i = 0; i < plugins.size(); ++i) {
                    // Alternate which plug-in goes first, so neither always
                    // follows the other's warm-up.
                    const std::size_t at = (r % 2 == 0) ? i : plugins.size() - 1 - i;
                    rates[at].push_back(calls_per_second(plugins[at], threads, size, ms));
                }
            std::printf("%8d %7d", size, threads);
            std::vector<double> m(plugins.size());
            for (std::size_t i = 0; i < plugins.size(); ++i) {
                m[i] = median(rates[i]);
                if (threads == 1)
                    one[i] = m[i];
                std::printf(" | %13.0f %9.1f %5.2f", m[i], m[i] * size / 1e6, m[i] / one[i]);
            }
            if (plugins.size() > 1)
                std::printf(" | %8.3f", m[1] / m[0]);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    for (Plugin &p : plugins)
        plugin_unload(&p);
    return 0;
}
