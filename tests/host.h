// A host of our own for the plug-in: loads blowfish.hpi at run time by path
// and binds its exports by name, as a host application does.
#ifndef QUARNEL_TESTS_HOST_H
#define QUARNEL_TESTS_HOST_H

#include "hsp_blowfish.h"

#include <string>
#include <vector>

struct Plugin {
    void *module;
    hsp_blowfish_fn init, clean, encrypt, decrypt;
};

// Loads the plug-in at `path` and binds the four exports. On failure returns
// false with `error` set and nothing loaded.
bool plugin_load(Plugin *plugin, const std::string &path, std::string *error);
void plugin_unload(Plugin *plugin);

// Any other export of the loaded plug-in by name; null if there is none.
void *plugin_symbol(const Plugin *plugin, const char *name);

#if defined(_WIN32) && INTPTR_MAX > INT32_MAX
// Reserves (without committing) every free range of the address space below
// 4 GiB, so that the heap can only grow above it, as on a Windows host that
// places its heaps high. Returns the ranges for release_low_space.
std::vector<void *> reserve_low_space();
void release_low_space(const std::vector<void *> &ranges);
#endif

#endif
