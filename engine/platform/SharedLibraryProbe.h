#pragma once
// Whether the system's loader can load a shared library, and if not why.

#include <string>

namespace quenlar::engine {

// Loads the library at `path` (lazy binding, local symbols) and closes it
// again. Empty when it loaded; otherwise the loader's own reason (dlerror),
// such as a shared library it needs that is not installed. Loading runs the
// library's initialisers: call it only where the library would be loaded anyway.
std::string sharedLibraryLoadError(const std::string& path);

} // namespace quenlar::engine
