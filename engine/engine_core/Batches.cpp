#include "engine/engine_core/Batches.h"

#include "engine/assets/Assets.h"
#include "engine/command/History.h"
#include "engine/engine_core/ChangeCount.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/engine_core/ProjectFiles.h"
#include "engine/engine_core/SessionStateDocument.h"
#include "engine/engine_core/SnapshotPublisher.h"
#include "engine/model/FrozenAudio.h"
#include "engine/model/Session.h"
#include "engine/render/Transport.h"

#include <new>

namespace quenlar::engine {

using json = nlohmann::json;

BatchSaved Batches::saveLocked() const {
    BatchSaved saved;
    saved.session = s.session;
    saved.dirty = s.changes.dirty;
    saved.autosaveDirty = s.changes.autosaveDirty;
    saved.revision = s.changes.current();
    saved.liveTouches = s.changes.liveTouches;
    return saved;
}

json Batches::beginBatch(const std::string& label, bool transient) {
    std::lock_guard lock(s.coreMutex);
    // Everything is copied before anything moves, so a failed copy leaves the
    // history and the session as they were.
    s.history.beginBatch(label, transient, saveLocked(), [this] { return s.files.snapshotLocked(); });
    return json::object();
}

std::string Batches::endBatch(const json& reply) {
    std::lock_guard lock(s.coreMutex);
    s.history.endBatch();
    s.changes.markDirty();
    s.publisher.publishLocked();
    return s.sessionState.writeLocked(reply);
}

json Batches::rollbackBatch() {
    std::lock_guard lock(s.coreMutex);
    // Moves only: the history, the records (arming, input channels and loaded
    // assets included), the dirty flags and the revision come back as the
    // batch found them. Nobody needs the state: the request is refused.
    // The graph playing is the one from before the batch (nothing was
    // published while it was open); it is built again only when an operation
    // reached into it (a processor made, dropped or set straight, the click's
    // timing or the rate changed), so that it follows the records again.
    BatchSaved saved = s.history.rollbackBatch();
    const std::uint64_t revision = saved.revision;
    const bool graphTouched = s.changes.liveTouches != saved.liveTouches;
    restoreLocked(std::move(saved), graphTouched);
    s.changes.restore(revision);
    return json::object();
}

void Batches::openGuard() {
    std::lock_guard lock(s.coreMutex);
    s.history.openGuard(saveLocked());
}

void Batches::keepGuard() {
    std::lock_guard lock(s.coreMutex);
    s.history.keepGuard();
    // The request is done with the session it replaced (the guard's copy was
    // the last to share the audio the change let go): the memory goes back.
    s.assets.returnFreedAudioMemory();
}

void Batches::rollbackGuard() {
    std::lock_guard lock(s.coreMutex);
    restoreLocked(s.history.rollbackGuard(), true);
    s.assets.returnFreedAudioMemory();
}

void Batches::restoreLocked(BatchSaved saved, bool publish) {
    Session& session = s.session;
    const double rateInBatch = session.sampleRate;
    session = std::move(saved.session);
    s.changes.dirty = saved.dirty;
    s.changes.autosaveDirty = saved.autosaveDirty;
    s.transport.updateClickTiming(session);
    // The rate changed meanwhile: the clips came back with their own assets,
    // but processors and cached assets (frozen renders among them) are of the
    // other rate. They go, and the frozen renders are loaded again.
    if (session.sampleRate != rateInBatch) {
        s.publisher.pruneLocked();
        s.live.invalidateLoads();
        for (TrackRecord& track : session.tracks)
            reloadFrozenAudio(track, [this](const std::string& path) -> std::shared_ptr<const AudioAsset> {
                std::string code;
                std::string message;
                try {
                    return s.assets.load(path, s.session.sampleRate, code, message);
                } catch (const std::bad_alloc&) {
                    return nullptr; // a rollback cannot fail: the track plays its clips instead
                }
            });
    }
    // The revision still moves on: the operations that ran counted it up, and
    // a client comparing revisions must look again.
    s.changes.bump();
    if (publish)
        s.publisher.publishLocked();
}

} // namespace quenlar::engine
