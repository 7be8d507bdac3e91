// What the POSIX files of the platform layer share among themselves, beside
// what tool/platform.h promises the run.
#ifndef QUARNEL_TOOL_POSIX_H
#define QUARNEL_TOOL_POSIX_H

#include "../platform.h"

// Marks `fd` as a descriptor the run opened itself (the entry point's stand-in
// for a standard stream closed at start-up; every file and duplicate that
// files.cpp opens), which no name of a descriptor may reach (files.cpp).
void keep_own_descriptor(int fd);

#endif
