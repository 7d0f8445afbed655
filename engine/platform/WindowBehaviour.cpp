#include "engine/platform/WindowBehaviour.h"

namespace quenlar::engine {

void applyActiveSpaceBehaviour(void* nativeHandle) {
    if (nativeHandle == nullptr)
        return;
}

void setDockIconVisible(bool visible) { (void)visible; }

} // namespace quenlar::engine
