/*
 * Gives tests direct access to a core's private state. The accessors return references to the
 * transport atomics, history stacks, automation modes and tracks, so a test can set state before a
 * call and inspect it after. Rate, dirty flags, revision and tempo-segment count are returned as
 * copies. Only document and newId take coreMutex; every other accessor touches the members without
 * it.
 */
#pragma once
// Reaches the members the project, history and batch tests set up or read;
// the core befriends this name.

#include "engine/engine_core/EngineCore.h"

#include <mutex>

namespace quenlar::engine {

struct EngineCoreTestAccess {
    explicit EngineCoreTestAccess(EngineCore& c) : core(c) {}

    // Returning the atomic by reference lets a test assign to it, as in transportPosition() = 777.
    std::atomic<std::int64_t>& transportPosition() { return core.transportPosition; }
    std::atomic<std::int64_t>& loopStart() { return core.loopStart; }
    std::atomic<std::int64_t>& loopEnd() { return core.loopEnd; }
    std::atomic<bool>& loopEnabled() { return core.loopEnabled; }
    std::vector<HistoryEntry>& undoStack() { return core.undoStack; }
    std::vector<HistoryEntry>& redoStack() { return core.redoStack; }
    int batchDepth() const { return core.batchDepth; }
    std::map<std::string, int>& automationModes() { return core.automationModes; }
    std::vector<TrackRecord>& tracks() { return core.tracks; }
    double sampleRate() const { return core.sampleRate; }
    bool dirty() const { return core.dirty; }
    bool autosaveDirty() const { return core.autosaveDirty; }
    std::uint64_t revision() const { return core.revision.load(); }
    // Reads the count from the current snapshot of the tempo segments.
    int tempoSegmentCount() const { return core.tempoSegments.read().count; }

    // Serializes under the core lock, giving the document the session would write now.
    json document() {
        std::lock_guard lock(core.coreMutex);
        return core.serializeProjectLocked();
    }
    // Each call uses up one serial, which the serial-counting test takes into account.
    std::string newId(const char* prefix) {
        std::lock_guard lock(core.coreMutex);
        return core.newId(prefix);
    }
    // Labels come out in stack order, the oldest entry first.
    std::vector<std::string> undoLabels() const {
        std::vector<std::string> labels;
        for (const HistoryEntry& entry : core.undoStack)
            labels.push_back(entry.label);
        return labels;
    }

    // A reference, so this object must not outlive the core it was built on.
    EngineCore& core;
};

} // namespace quenlar::engine
