// Throughput of the buffer routine against the serial single-block loop over
// the same buffer, of one plug-in call (through its real exports) by buffer
// size, and the cost of the key schedule. After the usual Google Benchmark
// output it prints a summary with the ratios and the targets.
#include "bf_round.h"
#include "blowfish.h"
#include "host.h"
#include "serial_loop.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Times the cipher code with Google Benchmark and then judges the figures against fixed targets.
// The BM_ functions are registered at static initialization, and main loads the plug-in into
// globals before it runs them. SummaryReporter prints each batch as usual and stores rates and
// times in maps keyed by full benchmark name. After the run, print_summary rebuilds those names to
// look the figures up, so names, argument order and size tables must stay in step.
const unsigned char kKey[] = "a benchmark password";
// Leaves out the terminating zero of the literal, which gives a 20-byte key.
const int16_t kKeyLength = sizeof kKey - 1;

const int kSizes[] = {8, 4 << 10, 64 << 10, 1 << 20};
// Must be one of kSizes: the verdict is taken from that row, and without it no target line is
// printed.
const int kTargetSize = 1 << 20;
const double kTargetRatio = 2.3;

// state.range(0) is the buffer size, state.range(1) the direction.
void run_buffers(benchmark::State &state, bool interleaved)
{
    const size_t size = size_t(state.range(0));
    const int encrypt = int(state.range(1));
    // The key schedule runs before the timed loop, so its cost stays out of the throughput.
    BlowfishContext *c = InitializeBlowfish(kKey, kKeyLength);
    std::vector<unsigned char> in(size), out(size);
    for (size_t i = 0; i < size; ++i)
        in[i] = static_cast<unsigned char>(i * 131 + 7);

    for (auto _ : state) {
        if (interleaved)
            Blowfish_cipher_data(c, out.data(), in.data(), uint32_t(size), encrypt);
        else
            serial_loop(c, out.data(), in.data(), size, encrypt);
        // This and the clobber below make the compiler treat the output as read, so it can't drop
        // the cipher work as dead stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Makes the library add the bytes_per_second counter, which SummaryReporter reads to fill its
    // rate map.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    FinishBlowfish(c);
}

void BM_cipher_data(benchmark::State &state) { run_buffers(state, true); }
void BM_serial_loop(benchmark::State &state) { run_buffers(state, false); }

void buffer_args(benchmark::internal::Benchmark *b)
{
    // The empty first name leaves the size bare in the benchmark name, as in
    // BM_cipher_data/1048576/encrypt:1, the form buffer_name builds.
    b->ArgNames({"", "encrypt"});
    for (int encrypt : {1, 0})
        for (int size : kSizes)
            b->Args({size, encrypt});
}
BENCHMARK(BM_cipher_data)->Apply(buffer_args);
BENCHMARK(BM_serial_loop)->Apply(buffer_args);

// One plug-in call in place per iteration: the 64 KiB calls are the rate a
// single large call must keep to.
const int kCallSizes[] = {64 << 10, 16 << 20, 256 << 20};
const double kCallTargetRatio = 0.9;

// Filled by main before the benchmarks run, since a benchmark function receives only its State.
Plugin plugin;
bool plugin_loaded;

void BM_plugin_call(benchmark::State &state)
{
    if (!plugin_loaded) {
        state.SkipWithError("plug-in not loaded");
        return;
    }
    const size_t size = size_t(state.range(0));
    const hsp_blowfish_fn fn = state.range(1) ? plugin.encrypt : plugin.decrypt;
    const intptr_t r = plugin.init(reinterpret_cast<intptr_t>(kKey), kKeyLength, 0, 0);
    // init hands back the handle negated: a result of -4096 becomes handle 4096. Subtracting as
    // unsigned avoids signed overflow.
    const intptr_t handle = static_cast<intptr_t>(0 - static_cast<uintptr_t>(r));
    std::vector<unsigned char> buf(size);
    for (size_t i = 0; i < size; ++i)
        buf[i] = static_cast<unsigned char>(i * 131 + 7);

    for (auto _ : state) {
        // The call works in place, so each iteration transforms the previous one's output. A
        // nonzero result ends the loop but still reaches the clean call below, which releases the
        // handle.
        if (fn(reinterpret_cast<intptr_t>(buf.data()), intptr_t(size), handle, 0) != 0) {
            state.SkipWithError("plug-in call failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    plugin.clean(handle, 0, 0, 0);
}

void call_args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"", "encrypt"});
    for (int encrypt : {1, 0})
        for (int size : kCallSizes)
            b->Args({size, encrypt});
}
BENCHMARK(BM_plugin_call)->Apply(call_args);

void BM_key_schedule(benchmark::State &state)
{
    for (auto _ : state) {
        BlowfishContext *c = InitializeBlowfish(kKey, kKeyLength);
        benchmark::DoNotOptimize(c);
        FinishBlowfish(c);
    }
}
BENCHMARK(BM_key_schedule)->Unit(benchmark::kMicrosecond);

// The schedule in its plainest form, as the reference the real one must not
// fall behind: the same 521 encipherments of the unrolled single-block
// network, with the same allocation and wipe around them.
void BM_key_schedule_plain(benchmark::State &state)
{
    for (auto _ : state) {
        BlowfishContext *c = static_cast<BlowfishContext *>(malloc(sizeof *c));
        std::memcpy(c->P, bf_P, sizeof c->P);
        std::memcpy(c->S, bf_S, sizeof c->S);
        // Spreads the key over the subkeys, big-endian, with j wrapping at its end. The first word
        // is 0x61206265 ("a be"), and with 20 key bytes the sixth word starts again at the first
        // byte.
        for (int i = 0, j = 0; i < BF_P_WORDS; ++i) {
            uint32_t w = 0;
            for (int k = 0; k < 4; ++k, j = (j + 1) % kKeyLength)
                w = w << 8 | kKey[j];
            c->P[i] ^= w;
        }
        // The halves start at zero and carry through both loops, each encipherment taking the
        // previous output as input.
        uint32_t l = 0, r = 0;
        for (int i = 0; i < BF_P_WORDS; i += 2) {
            bf_encipher_block(c, &l, &r);
            // Stored before the next call, because that encipherment must already use the new
            // subkeys. The S-box loop depends on the same order.
            c->P[i] = l;
            c->P[i + 1] = r;
        }
        for (int s = 0; s < BF_S_BOXES; ++s)
            for (int i = 0; i < BF_S_WORDS; i += 2) {
                bf_encipher_block(c, &l, &r);
                c->S[s][i] = l;
                c->S[s][i + 1] = r;
            }
        benchmark::DoNotOptimize(c);
        bf_wipe(c, sizeof *c);
        free(c);
    }
}
BENCHMARK(BM_key_schedule_plain)->Unit(benchmark::kMicrosecond);

// Prints as the console reporter does and keeps one figure per benchmark:
// the median when repetitions are asked for, else the single run.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Has no entry for the key schedule benchmarks, which set no byte count.
    std::map<std::string, double> rate;     // bytes per second
    std::map<std::string, double> seconds;  // real time per iteration

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // A failed run leaves no entry, so the summary skips it instead of using a meaningless
            // figure.
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            // This name carries no aggregate suffix, so a median lands on the same key as its
            // repetitions and overwrites the first one's figure.
            const std::string name = run.run_name.str();
            if (!median && seconds.count(name))
                continue;  // a repetition; its median follows
            auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end())
                rate[name] = bytes->second;
            // The adjusted time is in the run's own unit and the multiplier is units per second:
            // 12 in microseconds becomes 12 / 1e6 seconds.
            seconds[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
};

std::string buffer_name(const char *routine, int size, int encrypt)
{
    return std::string(routine) + "/" + std::to_string(size) + "/encrypt:" +
           std::to_string(encrypt);
}

std::string size_text(int size)
{
    return size >= 1 << 20 ? std::to_string(size >> 20) + " MiB"
           : size >= 1 << 10 ? std::to_string(size >> 10) + " KiB"
                             : std::to_string(size) + " B";
}

void print_summary(const SummaryReporter &r)
{
    std::printf("\nsummary in MB/s, 10^6 bytes per second (the M/s above is 2^20)\n");
    std::printf("%-8s %-9s %12s %12s %7s\n", "size", "direction", "cipher_data", "serial_loop",
                "ratio");
    // all_met starts true, so `any` is needed to keep a run without the target size from reporting
    // success.
    bool all_met = true, any = false;
    for (int encrypt : {1, 0})
        for (int size : kSizes) {
            auto fast = r.rate.find(buffer_name("BM_cipher_data", size, encrypt));
            auto slow = r.rate.find(buffer_name("BM_serial_loop", size, encrypt));
            // Happens when a command-line filter left out one side of the pair.
            if (fast == r.rate.end() || slow == r.rate.end())
                continue;
            const double ratio = fast->second / slow->second;
            std::printf("%-8s %-9s %12.0f %12.0f %6.2fx\n", size_text(size).c_str(),
                        encrypt ? "encipher" : "decipher", fast->second / 1e6,
                        slow->second / 1e6, ratio);
            if (size == kTargetSize) {
                any = true;
                // Both directions must pass: ratios of 2.4 and 2.2 give NOT met.
                all_met = all_met && ratio >= kTargetRatio;
            }
        }
    if (any)
        std::printf("target: cipher_data at %s >= %.1fx serial_loop, both directions: %s\n",
                    size_text(kTargetSize).c_str(), kTargetRatio, all_met ? "met" : "NOT met");

    bool calls_met = true, calls_any = false;
    for (int encrypt : {1, 0}) {
        // The 64 KiB rate in the same direction is the divisor for the whole row, so without it
        // the row is dropped.
        auto small = r.rate.find(buffer_name("BM_plugin_call", kCallSizes[0], encrypt));
        if (small == r.rate.end())
            continue;
        std::printf("plug-in call %-9s", encrypt ? "encipher" : "decipher");
        for (int size : kCallSizes) {
            auto one = r.rate.find(buffer_name("BM_plugin_call", size, encrypt));
            if (one == r.rate.end())
                continue;
            const double ratio = one->second / small->second;
            std::printf("  %s %4.0f (%.2fx)", size_text(size).c_str(), one->second / 1e6, ratio);
            // The baseline's ratio to itself is 1.00 and would prove nothing, so only larger sizes
            // count towards the verdict.
            if (size != kCallSizes[0]) {
                calls_any = true;
                calls_met = calls_met && ratio >= kCallTargetRatio;
            }
        }
        std::printf("\n");
    }
    if (calls_any)
        std::printf("target: one large plug-in call >= %.1fx the 64 KiB calls: %s\n",
                    kCallTargetRatio, calls_met ? "met" : "NOT met");

    auto key = r.seconds.find("BM_key_schedule");
    auto plain = r.seconds.find("BM_key_schedule_plain");
    if (key != r.seconds.end() && plain != r.seconds.end()) {
        // Within 2% counts as equal: that is the run-to-run noise of one figure.
        const double ratio = key->second / plain->second;
        std::printf("key schedule %.1f us, plain reference %.1f us, ratio %.2f: %s\n",
                    key->second * 1e6, plain->second * 1e6, ratio,
                    ratio <= 1.02 ? "met (no slower)" : "NOT met");
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Removes the flags it recognizes from argv, so the check below sees just the leftovers.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string error;
    // QUARNEL_PLUGIN in the environment measures another build's plug-in.
    const char *path = std::getenv("QUARNEL_PLUGIN");
    // A failed load isn't fatal: the plug-in benchmarks report an error and the others still run.
    plugin_loaded = plugin_load(&plugin, path ? path : QUARNEL_PLUGIN, &error);
    if (!plugin_loaded)
        std::fprintf(stderr, "bench_cipher: %s\n", error.c_str());
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_summary(reporter);
    plugin_unload(&plugin);
    // A missed target shows only in the printed text, not in the exit status.
    return 0;
}
