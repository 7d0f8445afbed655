#include "engine/platform/WindowBehaviour.h"

namespace quenlar::engine {

void applyActiveSpaceBehaviour(void* nativeHandle) {
    if (nativeHandle == nullptr)
        return;
}

} // namespace quenlar::engine
