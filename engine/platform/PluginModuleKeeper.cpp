// Sanitizer builds only: every executable links this file (cmake/QuenlarSanitize.cmake), and no release
// program does.
//
// A plugin module that allocates and never frees, then is unloaded, leaves leak reports whose frames
// lie in a module that is no longer mapped: "<unknown module>", with nothing to tell them from a leak of
// the engine's own. Keeping plugin modules mapped until the process ends gives those frames the
// module's path, which the leak suppressions name (scripts/lsan-suppressions.txt). Every other library
// is closed as usual, through the sanitizer's own interceptor.
#include <dlfcn.h>
#include <link.h>

#include <cstring>

extern "C" int __interceptor_dlclose(void* handle) __attribute__((weak));

namespace {

// True for a module loaded from inside a VST3 bundle ("<name>.vst3/Contents/<arch>/<name>.so").
bool isPluginModule(void* handle) {
    link_map* map = nullptr;
    if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
        return false;
    return std::strstr(map->l_name, ".vst3/Contents/") != nullptr;
}

} // namespace

// Replaces the C library's dlclose (and the sanitizer runtime's weak interceptor of it) in this program.
extern "C" int dlclose(void* handle) {
    if (isPluginModule(handle))
        return 0;
    if (__interceptor_dlclose != nullptr)
        return __interceptor_dlclose(handle);
    using Close = int (*)(void*);
    static const Close next = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "dlclose"));
    return next != nullptr ? next(handle) : -1;
}
