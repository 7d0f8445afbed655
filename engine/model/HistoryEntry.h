#pragma once
// One entry of the undo or redo history: its label and the project as it was,
// as a snapshot that shares unchanged clips with the other entries. Kept by
// History under the core mutex.

#include "engine/model/SessionSnapshot.h"

#include <string>

namespace quenlar::engine {

struct HistoryEntry {
    std::string label;
    SessionSnapshot snapshot;
};

} // namespace quenlar::engine
