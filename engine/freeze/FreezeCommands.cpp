// One row per freeze command.

#include "engine/freeze/FreezeCommands.h"

#include "engine/freeze/TrackFreeze.h"

namespace quenlar::engine {
namespace {

constexpr bool kBatchable = true;

// name, function, undo label, transient applies, batchable, created-id key, epilogue
constexpr CommandRow kRows[] = {
    {"freezeTrack", freezeTrack, "Freeze track", false, kBatchable},
    {"unfreezeTrack", unfreezeTrack, "Unfreeze track", false, kBatchable},
};

} // namespace

CommandTable freezeCommands() { return kRows; }

} // namespace quenlar::engine
