// One row per freeze command; rows without a function answer "not available yet".

#include "engine/freeze/FreezeCommands.h"

namespace quenlar::engine {
namespace {

constexpr bool kBatchable = true;

// name, function, undo label, transient applies, batchable, created-id key, epilogue
constexpr CommandRow kRows[] = {
    {"freezeTrack", nullptr, nullptr, false, kBatchable},
    {"unfreezeTrack", nullptr, nullptr, false, kBatchable},
};

} // namespace

CommandTable freezeCommands() { return kRows; }

} // namespace quenlar::engine
