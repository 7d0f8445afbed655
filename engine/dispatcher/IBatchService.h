#pragma once
// The engine's batches and request guards, as the dispatcher drives them.
// Main thread only (the dispatcher, one request at a time); each operation
// takes the core mutex itself, so the caller holds no lock.

#include <nlohmann/json.hpp>

#include <string>

namespace quenlar::engine {

class IBatchService {
public:
    virtual ~IBatchService() = default;

    // A batch groups the edits of one "session.applyBatch" into one undo step
    // (none when transient) and holds publication until it ends. beginBatch
    // keeps what the session, its dirty flags and the history are now;
    // endBatch lets the batch's edits stand (marked dirty, published) and
    // answers with the compact text of the session-state document with
    // `reply`'s members merged in (they win), written as a single edit's
    // answer is; rollbackBatch puts everything back as beginBatch found it,
    // the revision included, as if the batch had never run. beginBatch and
    // rollbackBatch answer with an empty object (the request's answer is a
    // refusal, or endBatch's state).
    virtual nlohmann::json beginBatch(const std::string& label, bool transient) = 0;
    virtual std::string endBatch(const nlohmann::json& reply) = 0;
    virtual nlohmann::json rollbackBatch() = 0;

    // A guard around one request that may change the session: openGuard keeps
    // what the session, its dirty flags and the history are now; after the
    // request, keepGuard lets its change stand and rollbackGuard puts all of it
    // back (revision + 1, published), as if the request had been refused.
    // Guards do not nest; a batch runs inside one.
    virtual void openGuard() = 0;
    virtual void keepGuard() = 0;
    virtual void rollbackGuard() = 0;
};

} // namespace quenlar::engine
