#include "engine/engine_core/ChangeCount.h"

#include <random>

namespace quenlar::engine {

ChangeCount::ChangeCount() {
    // Low 30 bits of one draw plus one: 1..1,073,741,824.
    std::random_device device("/dev/urandom");
    const std::uint32_t draw = static_cast<std::uint32_t>(device());
    revision.store(static_cast<std::uint64_t>(draw & 0x3FFFFFFFu) + 1u);
}

} // namespace quenlar::engine
