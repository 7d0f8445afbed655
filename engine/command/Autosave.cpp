/*
 * Decides whether an autosave pass is due now.
 */
#include "engine/command/Autosave.h"

namespace quenlar::engine {

bool Autosave::due(bool unsaved, std::int64_t nowMs) const {
    return enabled && unsaved && nowMs - lastWriteMs >= intervalMs;
}

} // namespace quenlar::engine
