// The progress line's count and text (tool/progress.cpp) against a clock the
// test sets and a line the test reads: the platform's two calls it makes,
// clock_now and progress_show, are the test's here.
#include "platform.h"
#include "progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

double g_now;
std::vector<std::string> g_shown;

}  // namespace

double clock_now() { return g_now; }
void progress_show(const char *text) { g_shown.push_back(text); }

namespace {

const std::size_t kMiB = 1024 * 1024;

// Steps `p` by `bytes` at time `now`, and returns the line shown then, or "".
std::string step_at(Progress *p, double now, std::size_t bytes)
{
    g_now = now;
    g_shown.clear();
    progress_step(p, bytes);
    return g_shown.empty() ? "" : g_shown.back();
}

// The rate is the bytes done over the time since the start (a clock whose
// zero is far from the run's start, as the monotonic clock's is), and the
// percentage of a file that grows during the run stops at 100.
TEST(Progress, RateAndPercentage)
{
    const double start = 5000;
    Progress p = {start, start + kProgressAfter, 0, static_cast<long long>(10 * kMiB)};
    EXPECT_EQ(step_at(&p, start + 0.5, 4 * kMiB), "") << "shown before a second";
    EXPECT_EQ(step_at(&p, start + 2, 4 * kMiB), "8.0 MiB of 10.0 MiB (80%), 4.0 MiB/s");
    EXPECT_EQ(step_at(&p, start + 2.1, kMiB), "") << "shown again within a quarter second";
    EXPECT_EQ(step_at(&p, start + 4, 7 * kMiB), "16.0 MiB of 10.0 MiB (100%), 4.0 MiB/s");

    Progress unknown = {start, start + kProgressAfter, 0, -1};
    EXPECT_EQ(step_at(&unknown, start + 3, 6 * kMiB), "6.0 MiB, 2.0 MiB/s");
}

}  // namespace
