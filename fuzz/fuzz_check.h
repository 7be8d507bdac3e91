// The fuzz targets' assertion: a failed check names itself and aborts, which
// libFuzzer reports as a crash and saves the input that caused it.
#ifndef QUARNEL_FUZZ_CHECK_H
#define QUARNEL_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#endif
