#pragma once
// The engine's batches and request guards (IBatchService) over the core's
// services: the history (engine/command/History) keeps the entries and its
// stacks, this keeps the session value and dirty flags a rollback puts back,
// and answers with the session-state document. Undo, redo and the history
// list live in engine/edit (HistoryCommands.cpp). Owned by the engine core;
// main thread only, each operation takes coreMutex itself.

#include "engine/command/BatchSaved.h"
#include "engine/dispatcher/IBatchService.h"

#include <mutex>
#include <string>

namespace quenlar::engine {

class Assets;
class ChangeCount;
class History;
class LiveProcessors;
class ProjectFiles;
class SessionStateDocument;
class SnapshotPublisher;
class Transport;
struct Session;

class Batches final : public IBatchService {
public:
    // The core's mutex and services; all outlive it.
    struct Services {
        std::mutex& coreMutex;
        Session& session;
        ChangeCount& changes;
        History& history;
        Assets& assets;
        LiveProcessors& live;
        Transport& transport;
        SnapshotPublisher& publisher;
        ProjectFiles& files;
        SessionStateDocument& sessionState;
    };
    explicit Batches(const Services& services) : s(services) {}

    Batches(const Batches&) = delete;
    Batches& operator=(const Batches&) = delete;

    nlohmann::json beginBatch(const std::string& label, bool transient) override;
    std::string endBatch(const nlohmann::json& reply) override;
    nlohmann::json rollbackBatch() override;
    void openGuard() override;
    void keepGuard() override;
    void rollbackGuard() override;

private:
    // The session and its dirty flags as they are now. coreMutex held.
    BatchSaved saveLocked() const;
    // Puts back what a batch or a guard kept (the history already put its
    // stacks back), revision + 1, published when `publish`. coreMutex held.
    void restoreLocked(BatchSaved saved, bool publish);

    Services s;
};

} // namespace quenlar::engine
