#pragma once
// The session-state document ("session.getState" and the answer of every
// edit), built afresh on every call: the records through their codec
// (engine/model/SessionJson.h) and what only the running session knows
// (latencies, loading and missing processors, arming, the dirty flag, the
// revision). Owned by the engine core over its services; main thread, with
// coreMutex held. Changes nothing.

#include <nlohmann/json.hpp>

namespace quenlar::engine {

class ChangeCount;
class LiveProcessors;
struct Session;

class SessionStateDocument {
public:
    // The services it reads; all outlive it.
    SessionStateDocument(const Session& session, const LiveProcessors& live, const ChangeCount& changes)
        : session(session), live(live), changes(changes) {}

    SessionStateDocument(const SessionStateDocument&) = delete;
    SessionStateDocument& operator=(const SessionStateDocument&) = delete;

    nlohmann::json buildLocked() const;

private:
    const Session& session;
    const LiveProcessors& live;
    const ChangeCount& changes;
};

} // namespace quenlar::engine
