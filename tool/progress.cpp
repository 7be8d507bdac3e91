// The progress line's count and its text (progress.h).
#include "progress.h"

#include "platform.h"

#include <stdio.h>

namespace {

// "12.5 MiB" and the like, in units of 1024.
void size_text(char *text, size_t room, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    // Stops at TiB, so larger counts stay in that unit; 13107200 bytes divide twice to 12.5 MiB.
    for (; bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]; ++unit)
        bytes /= 1024;
    snprintf(text, room, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

}  // namespace

void progress_step(Progress *p, size_t bytes)
{
    // Added before the time check, so steps that draw nothing still count.
    p->done += bytes;
    const double now = clock_now();
    if (now < p->next)
        return;
    p->next = now + kProgressEvery;
    char done[16], total[16], rate[16], line[64];
    size_text(done, sizeof done, double(p->done));
    // The average since the start, not the current speed; the first draw waits past `start`, so
    // the divisor is above zero.
    size_text(rate, sizeof rate, double(p->done) / (now - p->start));
    if (p->total > 0) {
        size_text(total, sizeof total, double(p->total));
        // Rounds down, so 12.5 of 40 MiB gives 31; input that outgrows its total stays at 100.
        const unsigned long long percent =
            p->done >= (unsigned long long)p->total ? 100 : p->done * 100 / (unsigned long long)p->total;
        snprintf(line, sizeof line, "%s of %s (%llu%%), %s/s", done, total, percent, rate);
    } else {
        snprintf(line, sizeof line, "%s, %s/s", done, rate);
    }
    progress_show(line);
}
