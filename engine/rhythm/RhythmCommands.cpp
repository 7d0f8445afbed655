// One row per rhythm tool.
// The analyses only answer (own reply, not batchable); the tools that edit are batchable.

#include "engine/rhythm/RhythmCommands.h"

#include "engine/rhythm/GrooveTools.h"
#include "engine/rhythm/KeyTools.h"
#include "engine/rhythm/RangeConform.h"
#include "engine/rhythm/SilenceStrip.h"
#include "engine/rhythm/TransientTools.h"

namespace quenlar::engine {
namespace {

constexpr bool kBatchable = true;

// name, function, undo label, transient applies, batchable, created-id key, epilogue
constexpr CommandRow kRows[] = {
    {"detectTransients", detectTransients, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"separateAtTransients", separateAtTransients, "Separate at transients", false, kBatchable},
    {"detectTempo", detectTempo, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"detectKey", detectKey, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"chromaWindows", chromaWindows, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"extractGroove", extractGroove, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"applyGroove", applyGroove, "Apply groove", false, kBatchable},
    {"stripSilence", stripSilence, "Strip silence", false, kBatchable},
    {"conformRange", conformRange, "Conform to grid", false, kBatchable},
};

} // namespace

CommandTable rhythmCommands() { return kRows; }

} // namespace quenlar::engine
