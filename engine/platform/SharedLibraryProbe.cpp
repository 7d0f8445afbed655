/*
 * Tries a dlopen of the library, closes it again at once on success, and returns the loader's
 * reason on failure.
 */
#include "engine/platform/SharedLibraryProbe.h"

#include <dlfcn.h>

namespace quenlar::engine {

std::string sharedLibraryLoadError(const std::string& path) {
    // Clears any earlier error, so the reason read below belongs to this dlopen.
    dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle != nullptr) {
        ::dlclose(handle);
        return {};
    }
    const char* reason = dlerror();
    return reason != nullptr ? std::string(reason) : std::string("the library could not be loaded");
}

} // namespace quenlar::engine
