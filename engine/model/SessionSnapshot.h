#pragma once
// The project as an undo or redo entry keeps it: the session's records and
// project fields, each track's active clips as shared immutable copies (so
// entries share every clip an edit left alone, with each other and with the
// owner's clip shelf), and the transport's part of the document. Plain data,
// kept by the history under the core mutex.

#include "engine/model/ProjectDocument.h"
#include "engine/model/Session.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace quenlar::engine {

struct SessionSnapshot {
    // Every record and field; each track's active clip list is empty, its
    // clips are in `clips` under the same track index.
    Session session;
    std::vector<std::vector<std::shared_ptr<const ClipRecord>>> clips;
    DocumentTransport transport;
};

// The session the snapshot holds, its clips copied back into their tracks.
Session snapshotSession(const SessionSnapshot& snapshot);
// The project document of the snapshot (as projectDocumentJson writes it).
nlohmann::json snapshotDocument(const SessionSnapshot& snapshot);

} // namespace quenlar::engine
