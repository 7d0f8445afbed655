// enter and leave run on the processing thread: atomics only.
#include "engine/plugin_host/PluginHold.h"

#include <chrono>
#include <thread>

namespace quenlar::engine {

bool PluginHold::enter() noexcept {
    if (held_.load(std::memory_order_seq_cst))
        return false;
    busy_.store(true, std::memory_order_seq_cst);
    if (held_.load(std::memory_order_seq_cst)) {
        busy_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void PluginHold::leave() noexcept { busy_.store(false, std::memory_order_release); }

PluginHold::Scope::Scope(PluginHold& hold) : hold_(hold), holders_(hold.holders_) {
    hold_.held_.store(true, std::memory_order_seq_cst);
    // A block in progress ends within its own time; none starts meanwhile.
    while (hold_.busy_.load(std::memory_order_seq_cst))
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

PluginHold::Scope::~Scope() { hold_.held_.store(false, std::memory_order_release); }

} // namespace quenlar::engine
