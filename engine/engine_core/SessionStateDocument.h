#pragma once
// The session-state document ("session.getState" and the answer of every
// edit): the records through their codec (engine/model/SessionJson.h) and
// what only the running session knows (latencies, loading and missing
// processors, arming, the dirty flag, the revision). As a JSON value it is
// built afresh on every call; as the text of an answer, each clip's part
// comes from the clip shelf, which makes it again only for a clip that
// changed. Owned by the engine core over its services; main thread, with
// coreMutex held. Changes nothing but the shelf.

#include "engine/model/SessionJson.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace quenlar::engine {

class ChangeCount;
class ClipShelf;
class LiveProcessors;
struct Session;

class SessionStateDocument {
public:
    // The services it reads; all outlive it.
    SessionStateDocument(const Session& session, const LiveProcessors& live, const ChangeCount& changes,
                         ClipShelf& clips)
        : session(session), live(live), changes(changes), clips(clips) {}

    SessionStateDocument(const SessionStateDocument&) = delete;
    SessionStateDocument& operator=(const SessionStateDocument&) = delete;

    nlohmann::json buildLocked() const;
    // The compact text of the state with `reply`'s members merged in (they
    // win), byte for byte what dumping buildLocked() updated by `reply` gives.
    std::string writeLocked(const nlohmann::json& reply);

private:
    nlohmann::json chainStateLocked(const std::vector<InsertRecord>& chain, InsertChain kind) const;
    // A track's state without its clips.
    nlohmann::json trackStateLocked(const TrackRecord& track) const;
    // Everything but the tracks.
    nlohmann::json restStateLocked() const;

    const Session& session;
    const LiveProcessors& live;
    const ChangeCount& changes;
    ClipShelf& clips;
    std::size_t lastSize = 0; // the last text's size, reserved for the next
};

} // namespace quenlar::engine
