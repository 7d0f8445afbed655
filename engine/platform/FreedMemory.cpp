/*
 * Hands freed malloc memory back to the system under glibc.
 */
#include "engine/platform/FreedMemory.h"

#include <malloc.h>

namespace quenlar::engine {

void returnFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace quenlar::engine
