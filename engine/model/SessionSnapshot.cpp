/*
 * Rebuilds a session from an undo or redo entry, copying its shared clips into their tracks, and
 * writes its project document.
 */
#include "engine/model/SessionSnapshot.h"

namespace quenlar::engine {

Session snapshotSession(const SessionSnapshot& snapshot) {
    Session session = snapshot.session;
    // Stops at the shorter of the two lists; tracks past the clip lists keep the list the session
    // holds.
    for (std::size_t t = 0; t < session.tracks.size() && t < snapshot.clips.size(); ++t) {
        std::vector<ClipRecord>& clips = session.tracks[t].clips;
        clips.reserve(snapshot.clips[t].size());
        for (const std::shared_ptr<const ClipRecord>& clip : snapshot.clips[t])
            clips.push_back(*clip);
    }
    return session;
}

nlohmann::json snapshotDocument(const SessionSnapshot& snapshot) {
    return projectDocumentJson(snapshotSession(snapshot), snapshot.transport);
}

} // namespace quenlar::engine
