// The plug-in's exports: the host's calls mapped onto the cipher core.
#include "hsp_blowfish.h"
#include "blowfish.h"
#include "handles.h"

namespace {

// Lengths and handles are 32-bit values whatever the width of the argument:
// a host's int leaves the upper half of a 64-bit argument undefined.
int32_t low32(intptr_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A handle is a number of 31 bits naming a slot of the table (handles.h),
// on every build: never an address, which a later context could reuse.
intptr_t negated(PluginHandle handle) { return -static_cast<intptr_t>(handle); }
PluginHandle handle_of(intptr_t handle) { return low32(handle); }

intptr_t handle_for(BlowfishContext *c)
{
    if (c == NULL)
        return 0;
    const PluginHandle handle = handles_add(c);
    if (handle == 0) {  // no room in the registry: as good as out of memory
        FinishBlowfish(c);
        return 0;
    }
    return negated(handle);
}
BlowfishContext *context_of(intptr_t handle) { return handles_find(handle_of(handle)); }
BlowfishContext *take_context(intptr_t handle) { return handles_remove(handle_of(handle)); }

// In place: the buffer routine reads every block before it writes it, so no
// copy of the caller's buffer is needed, and nothing is allocated. A cut
// block cannot be deciphered: the bytes after it in the caller's buffer are
// no part of the cipher text, so deciphering a length that is not a whole
// number of blocks is refused rather than completed with zeros.
intptr_t transform(intptr_t buffer, intptr_t length, intptr_t handle, int encrypt)
{
    const int32_t n = low32(length);
    if (n <= 0 || (!encrypt && n % BF_BLOCK != 0))
        return -1;
    const BlowfishContext *c = context_of(handle);
    if (c == NULL)
        return -1;
    unsigned char *caller = reinterpret_cast<unsigned char *>(buffer);
    const unsigned char *done = Blowfish_cipher_data(c, caller, caller, uint32_t(n), encrypt);
    return done == NULL ? -1 : 0;
}

}  // namespace

extern "C" {

intptr_t HSP_CALL hsp_blowfish_init(intptr_t key, intptr_t length, intptr_t, intptr_t)
{
    const int32_t n = low32(length);
    const int16_t count = static_cast<int16_t>(static_cast<uint16_t>(n));
    if (n == 0 || count == 0)
        return -1;
    return handle_for(InitializeBlowfish(reinterpret_cast<const unsigned char *>(key), count));
}

intptr_t HSP_CALL hsp_blowfish_clean(intptr_t handle, intptr_t, intptr_t, intptr_t)
{
    if (BlowfishContext *c = take_context(handle))
        FinishBlowfish(c);
    return 0;
}

intptr_t HSP_CALL hsp_blowfish_encrypt(intptr_t buffer, intptr_t length, intptr_t handle, intptr_t)
{
    return transform(buffer, length, handle, 1);
}

intptr_t HSP_CALL hsp_blowfish_decrypt(intptr_t buffer, intptr_t length, intptr_t handle, intptr_t)
{
    return transform(buffer, length, handle, 0);
}

#if defined(_WIN32)
// On FreeLibrary (detach with no reserved pointer) the registry and the
// contexts left in it go; at process exit (reserved set) other threads may
// have died holding the lock, and the memory goes with the process.
int HSP_CALL LibMain(void *, unsigned long reason, void *reserved)
{
    if (reason == 0 && reserved == NULL)
        handles_release_all();
    return 1;
}
#endif

}  // extern "C"

#if !defined(_WIN32)
// At dlclose, and at exit for a plug-in still loaded.
__attribute__((destructor)) static void release_at_unload() { handles_release_all(); }
#endif
