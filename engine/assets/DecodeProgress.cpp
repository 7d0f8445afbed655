#include "engine/assets/DecodeProgress.h"

#include <atomic>

namespace quenlar::engine {
namespace {
// Written once by the checker's child before it decodes; read by its decode.
std::atomic<DecodeProgress::Listener> listening{nullptr};
} // namespace

void DecodeProgress::setListener(Listener listener) noexcept {
    listening.store(listener, std::memory_order_release);
}

void DecodeProgress::note() noexcept {
    if (const Listener listener = listening.load(std::memory_order_acquire))
        listener();
}

} // namespace quenlar::engine
