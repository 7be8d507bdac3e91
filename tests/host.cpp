/*
 * Loads the plug-in's shared library at run time through one set of wrappers over LoadLibrary or
 * dlopen, and fills a Plugin with its four entry points. plugin_load binds the exports into the
 * caller's struct and sets the module handle last, plugin_symbol looks up further names through
 * that handle, and plugin_unload releases it. On 64-bit Windows a separate pair of functions
 * occupies and later frees the address space below 4 GiB.
 */
#include "host.h"

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
// Adjacent literals join, so HSP_NAME("init") is "_hsp_blowfish_init@16"; the 16 is the byte count
// of four 4-byte arguments.
#define HSP_NAME(verb) "_hsp_blowfish_" verb "@16"  // stdcall decoration
#else
#define HSP_NAME(verb) "hsp_blowfish_" verb
#endif

void *open_module(const std::string &path, std::string *error)
{
#if defined(_WIN32)
    void *m = reinterpret_cast<void *>(LoadLibraryA(path.c_str()));
    if (m == nullptr)
        *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
    void *m = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m == nullptr)
        *error = dlerror();
#endif
    return m;
}

void *symbol(void *module, const char *name)
{
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

hsp_blowfish_fn bind(void *module, const char *name)
{
    return reinterpret_cast<hsp_blowfish_fn>(symbol(module, name));
}

void close_module(void *module)
{
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(module));
#else
    dlclose(module);
#endif
}

}  // namespace

bool plugin_load(Plugin *plugin, const std::string &path, std::string *error)
{
    *plugin = {};
    void *m = open_module(path, error);
    if (m == nullptr)
        return false;
    const struct {
        hsp_blowfish_fn *slot;
        const char *name;
    } exports[] = {{&plugin->init, HSP_NAME("init")},
                   {&plugin->clean, HSP_NAME("clean")},
                   {&plugin->encrypt, HSP_NAME("encrypt")},
                   {&plugin->decrypt, HSP_NAME("decrypt")}};
    for (const auto &e : exports) {
        // The slot is written before the test, so a missing export leaves earlier slots pointing
        // into the module; they are cleared once it is closed.
        if ((*e.slot = bind(m, e.name)) == nullptr) {
            *error = std::string("no export ") + e.name + " in " + path;
            close_module(m);
            *plugin = {};
            return false;
        }
    }
    plugin->module = m;
    return true;
}

// Does nothing to an empty Plugin, and clears the struct afterwards, so a second call does not
// close the module twice.
void plugin_unload(Plugin *plugin)
{
    if (plugin->module != nullptr)
        close_module(plugin->module);
    *plugin = {};
}

void *plugin_symbol(const Plugin *plugin, const char *name)
{
    return symbol(plugin->module, name);
}

#if defined(_WIN32) && INTPTR_MAX > INT32_MAX
std::vector<void *> reserve_low_space()
{
    const uintptr_t limit = uintptr_t(1) << 32;
    const uintptr_t granule = 0x10000;  // VirtualAlloc reserves at 64 KiB boundaries
    std::vector<void *> ranges;
    MEMORY_BASIC_INFORMATION info;
    // VirtualQuery describes a whole region, and the step goes to that region's end, whether or
    // not it was reserved.
    for (uintptr_t at = granule; at < limit && VirtualQuery(reinterpret_cast<void *>(at), &info, sizeof info) != 0;
         at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize) {
        if (info.State != MEM_FREE)
            continue;
        // Rounds up to the next granule: a region at 0x15000 gives 0x20000. A free region with no
        // boundary inside it is left alone.
        const uintptr_t base = (reinterpret_cast<uintptr_t>(info.BaseAddress) + granule - 1) & ~(granule - 1);
        const uintptr_t end = std::min(reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize, limit);
        if (end <= base)
            continue;
        if (void *r = VirtualAlloc(reinterpret_cast<void *>(base), end - base, MEM_RESERVE, PAGE_NOACCESS))
            ranges.push_back(r);
    }
    return ranges;
}

void release_low_space(const std::vector<void *> &ranges)
{
    // MEM_RELEASE takes a size of 0 and the exact base that VirtualAlloc returned.
    for (void *r : ranges)
        VirtualFree(r, 0, MEM_RELEASE);
}
#endif
