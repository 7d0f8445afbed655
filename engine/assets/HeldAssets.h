#pragma once
// The in-memory assets by the file they were read from (its FileIdentity: one
// file however it is spelled; a file replaced, or rewritten with a new size or
// modification time, is another file), and which of them the engine itself
// keeps. A content rewritten under the same identity replaces the entry: each
// asset carries its own identity, which its finder compares.
// An entry holds its asset only while the session reaches its file (holdOnly);
// otherwise it is let go, and the entry just remembers the asset while someone
// else (a graph still playing, an open batch, a render) shares it, so that a
// load in that time finds the same samples instead of decoding a second copy.
// Once the last sharer lets go too, the samples are freed: memory-mapped ones
// at once, those in the allocator's heap when returnFreed() hands the freed
// memory back to the system. Owned by the engine's assets; main thread, core
// mutex held.

#include "engine/model/AudioAsset.h"
#include "engine/platform/FileIdentity.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace quenlar::engine {

class HeldAssets {
public:
    // The asset of file while anyone shares it (held here or not); else empty.
    std::shared_ptr<const AudioAsset> find(const FileIdentity& file) const;
    // Puts asset under file, held, replacing what was there.
    void hold(const FileIdentity& file, std::shared_ptr<const AudioAsset> asset);
    // Holds again the entries whose file `reached` names (those still shared),
    // and lets go of every other; entries nobody shares any more go.
    void holdOnly(const std::function<bool(const FileIdentity& file)>& reached);
    // Forgets the entries whose asset (while anyone shares it) `drop` picks.
    void forgetIf(const std::function<bool(const AudioAsset&)>& drop);
    // Forgets every entry (the caller gives the freed memory back itself).
    void clear();
    // Entries whose asset is still shared, held here or not.
    std::size_t size() const;
    // Entries held here.
    std::size_t heldCount() const;

    // Gives the heap memory of let-go assets freed since the last call back to
    // the system; true when there was such memory. Samples in the heap (those
    // decoded or rendered into vectors) leave pages in the allocator's heap
    // when freed; mapped ones went back already.
    bool returnFreed();

private:
    struct Entry {
        std::shared_ptr<const AudioAsset> held; // empty once let go
        std::weak_ptr<const AudioAsset> seen;
    };
    void letGo(Entry& entry);

    std::map<FileIdentity, Entry> entries;
    // Let-go assets whose samples are in the heap, until they are freed.
    std::vector<std::weak_ptr<const AudioAsset>> parting;
};

} // namespace quenlar::engine
