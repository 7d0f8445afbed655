// Writing the session as a project document and reading one back into it.
// Reading goes into a local document first and is moved into the session at
// the end, so the session is either the old one or the new one. Main thread
// (or the autosave pass), coreMutex held.
#include "engine/engine_core/ProjectFiles.h"

#include "bridge/ErrorCodes.h"
#include "engine/assets/Assets.h"
#include "engine/engine_core/ClipShelf.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/engine_core/SnapshotPublisher.h"
#include "engine/model/IdGenerator.h"
#include "engine/model/FrozenAudio.h"
#include "engine/model/ProjectDocument.h"
#include "engine/operations/ClipStretch.h"
#include "engine/operations/OperationMessages.h"
#include "engine/operations/ProjectFile.h"
#include "engine/render/Transport.h"

#include <new>

namespace quenlar::engine {
namespace {

// After a failed load or restore: the session back at its old rate and, when
// the attempt had changed the rate, the kept tracks' frozen renders (which left
// the cache with the old rate) loaded again.
void backToRate(Session& session, double rate, bool rateChanged, const SourceLoader& load) {
    session.sampleRate = rate;
    if (rateChanged)
        for (TrackRecord& track : session.tracks)
            reloadFrozenAudio(track, load);
}

} // namespace

ProjectFiles::ProjectFiles(Session& session, Assets& assets, IdGenerator& ids, LiveProcessors& live,
                           Transport& transport, SnapshotPublisher& publisher, ClipShelf& clips)
    : session(session), assets(assets), ids(ids), live(live), transport(transport), publisher(publisher),
      clips(clips) {}

std::shared_ptr<const AudioAsset> ProjectFiles::loadAsset(const std::string& path) {
    std::string code;
    std::string message;
    return assets.load(path, session.sampleRate, code, message);
}

DocumentTransport ProjectFiles::documentTransport() const {
    // The playhead and loop are the transport's atomics: each is read once.
    DocumentTransport transportDoc;
    transportDoc.positionSamples = transport.position.load(std::memory_order_acquire);
    DocumentLoop loop;
    loop.startSample = transport.loop.start.load(std::memory_order_acquire);
    loop.endSample = transport.loop.end.load(std::memory_order_acquire);
    loop.enabled = transport.loop.enabled.load(std::memory_order_acquire);
    transportDoc.loop = loop;
    return transportDoc;
}

json ProjectFiles::serializeLocked() const {
    json doc = projectDocumentJson(session, documentTransport());
    doc["schemaVersion"] = kProjectSchemaVersion;
    return doc;
}

SessionSnapshot ProjectFiles::snapshotLocked() {
    clips.refreshLocked(session);
    SessionSnapshot snapshot;
    snapshot.transport = documentTransport();
    // The session is copied without its active clips (the shelf holds them):
    // they step aside for the copy and come back, moves only.
    std::vector<std::vector<ClipRecord>> active(session.tracks.size());
    const auto putBack = [&] {
        for (std::size_t t = 0; t < active.size(); ++t)
            session.tracks[t].clips = std::move(active[t]);
    };
    for (std::size_t t = 0; t < active.size(); ++t)
        active[t] = std::move(session.tracks[t].clips);
    try {
        snapshot.session = session;
    } catch (...) {
        putBack();
        throw;
    }
    putBack();
    // The snapshot holds no audio: a restore loads every clip's again (through
    // the asset cache and its files) and renders stretched clips again, so an
    // entry never keeps audio alive that the session has let go of.
    for (TrackRecord& track : snapshot.session.tracks)
        for (TrackRecord::TakeLaneRecord& lane : track.takeLanes)
            for (ClipRecord& clip : lane.clips)
                clip.dropAudio();
    snapshot.clips.resize(clips.entries().size());
    for (std::size_t t = 0; t < snapshot.clips.size(); ++t) {
        snapshot.clips[t].reserve(clips.entries()[t].size());
        for (std::size_t c = 0; c < clips.entries()[t].size(); ++c)
            snapshot.clips[t].push_back(clips.keptLocked(t, c));
    }
    return snapshot;
}

void ProjectFiles::restoreSnapshotLocked(const SessionSnapshot& snapshot, json* warnings) {
    // As rebuildFromDocLocked: the rate first, so media loads at it, and the
    // old one back when building fails half-way.
    const double previousSampleRate = session.sampleRate;
    const bool rateChanges = snapshot.session.sampleRate != previousSampleRate;
    const SourceLoader loadFile = [this](const std::string& path) { return loadAsset(path); };
    const auto resetChain = [](std::vector<InsertRecord>& chain) {
        for (InsertRecord& insert : chain) {
            insert.missing = false;
            insert.loadError.clear();
        }
    };
    json newWarnings = json::array();
    const auto reloadClip = [&](ClipRecord& clip) {
        clip.asset.reset();
        clip.missingAsset = false;
        loadClipMediaLocked(clip, warnings != nullptr ? &newWarnings : nullptr);
    };
    session.sampleRate = snapshot.session.sampleRate;
    if (rateChanges) {
        publisher.pruneLocked();
        live.invalidateLoads();
    }
    Session restored;
    // The restored session's renderings are held to the limit on their own:
    // the present session's go once it is in place.
    const StretchedAssetCache::Rebuild rebuild(assets.stretched());
    try {
        restored = snapshotSession(snapshot);
        resetChain(restored.masterInserts);
        for (BusRecord& bus : restored.buses)
            resetChain(bus.inserts);
        for (TrackRecord& track : restored.tracks) {
            track.armed = false;
            track.inputChannel = 0;
            resetChain(track.inserts);
            for (ClipRecord& clip : track.clips)
                reloadClip(clip);
            for (TrackRecord::TakeLaneRecord& lane : track.takeLanes)
                for (ClipRecord& clip : lane.clips)
                    reloadClip(clip);
            reloadFrozenAudio(track, loadFile);
        }
    } catch (...) {
        backToRate(session, previousSampleRate, rateChanges, loadFile);
        throw;
    }

    // Nothing below throws: the session becomes the snapshot's.
    // Automation modes are the transport's, not the project's: an undo or redo leaves them.
    session = std::move(restored);
    transport.updateClickTiming(session);
    transport.position.store(snapshot.transport.positionSamples, std::memory_order_release);
    if (const std::optional<DocumentLoop>& loop = snapshot.transport.loop) {
        transport.loop.start.store(loop->startSample, std::memory_order_release);
        transport.loop.end.store(loop->endSample, std::memory_order_release);
        transport.loop.enabled.store(loop->enabled, std::memory_order_release);
    }
    if (warnings != nullptr)
        for (json& warning : newWarnings)
            warnings->push_back(std::move(warning));
}

void ProjectFiles::loadClipMediaLocked(ClipRecord& clip, json* warnings) {
    if (clip.kind == "midi")
        return;
    std::string code;
    std::string message;
    // A clip of an undo entry plays the audio it played then or none: the
    // file as it was, not whatever the path holds now. Left missing, it keeps
    // that identity, so a redo and another undo do not take the new content.
    clip.asset = clip.assetFile ? assets.loadAsWas(clip.filePath, *clip.assetFile, session.sampleRate, code, message)
                                : assets.load(clip.filePath, session.sampleRate, code, message);
    if (clip.asset)
        clip.assetFile.reset();
    if (clip.asset) {
        const std::shared_ptr<const AudioAsset> source = clip.asset;
        if (clip.stretch == 1.0 ||
            rebakeReadStretch(clip, [&source](const std::string&) { return source; }, assets.stretched()))
            return;
        code = errors::kForbidden;
        message = operations_msg::kStretchNotMadePrefix + clip.filePath;
    }
    clip.missingAsset = true;
    if (warnings != nullptr) {
        json warning = json::object();
        warning["code"] = code;
        warning["message"] = message;
        warning["clipId"] = clip.id;
        warnings->push_back(std::move(warning));
    }
}

void ProjectFiles::rebuildFromDocLocked(const json& doc, json* warnings) {
    // Clips and frozen-track files load at the document's rate: the session
    // takes it before they are read, and gets the old one back if reading fails
    // half-way. A new rate first drops what was made at the old one (cached
    // assets, processors, plugin loads), so nothing decoded or prepared at it
    // is handed out again.
    const double previousSampleRate = session.sampleRate;
    const double documentSampleRate = readDocumentSampleRate(doc);
    const bool rateChanges = documentSampleRate != previousSampleRate;
    const SourceLoader loadFile = [this](const std::string& path) { return loadAsset(path); };
    json newWarnings = json::array();
    DocumentHooks hooks;
    hooks.newId = [this](const char* prefix) { return ids.next(prefix); };
    hooks.clipRead = [&](ClipRecord& clip) { loadClipMediaLocked(clip, warnings != nullptr ? &newWarnings : nullptr); };
    hooks.warn = [&](json warning) {
        if (warnings != nullptr)
            newWarnings.push_back(std::move(warning));
    };
    session.sampleRate = documentSampleRate;
    if (rateChanges) {
        publisher.pruneLocked();
        live.invalidateLoads();
    }
    ProjectDocument read;
    // The document's renderings are held to the limit on their own: the
    // present session's go once the read one is in place.
    const StretchedAssetCache::Rebuild rebuild(assets.stretched());
    try {
        read = readProjectDocument(doc, hooks);
        for (TrackRecord& track : read.session.tracks)
            reloadFrozenAudio(track, loadFile);
    } catch (...) {
        backToRate(session, previousSampleRate, rateChanges, loadFile);
        throw;
    }

    // Nothing below throws: the session becomes the document's.
    session = std::move(read.session);
    transport.settings.automationModes.clear();
    transport.updateClickTiming(session);
    if (read.transport) {
        transport.position.store(read.transport->positionSamples, std::memory_order_release);
        if (const std::optional<DocumentLoop>& loop = read.transport->loop) {
            transport.loop.start.store(loop->startSample, std::memory_order_release);
            transport.loop.end.store(loop->endSample, std::memory_order_release);
            transport.loop.enabled.store(loop->enabled, std::memory_order_release);
        }
    }
    if (warnings != nullptr)
        for (json& warning : newWarnings)
            warnings->push_back(std::move(warning));
}

bool ProjectFiles::replaceSessionLocked(const json& doc, json& warnings) {
    // Records, processors and graph are all built before the caller lets the
    // history go and counts the load; running out of memory on the way puts
    // back what the building touched, and the old graph never stopped playing.
    Session sessionBefore = session;
    auto modesBefore = transport.settings.automationModes;
    LiveProcessors::Saved processorsBefore = live.save();
    const std::int64_t positionBefore = transport.position.load(std::memory_order_acquire);
    const std::int64_t loopStartBefore = transport.loop.start.load(std::memory_order_acquire);
    const std::int64_t loopEndBefore = transport.loop.end.load(std::memory_order_acquire);
    const bool loopEnabledBefore = transport.loop.enabled.load(std::memory_order_acquire);
    try {
        rebuildFromDocLocked(doc, &warnings);
        // The loaded session's faders start where its document puts them, not
        // where the old session's ramps ended.
        live.graphState().faderRamps.clear();
        // Nor does the loaded session owe its instruments what the old one did:
        // each track starts a new carry, which also releases the notes a kept
        // instrument still sounds from the old session.
        live.graphState().midiCarries.clear();
        live.invalidateLoads();
        live.forgetFailedInstruments();
        // A plugin whose host ended is made again, in a new host, from its record.
        live.replaceEnded();
        publisher.publishLocked();
    } catch (const std::bad_alloc&) {
        // Moves only, then one graph of the old records: it re-applies the
        // parameters the failed build may have pushed into shared processors.
        session = std::move(sessionBefore);
        transport.settings.automationModes = std::move(modesBefore);
        // Loads made stale stay stale: the old records' plugins queue anew below.
        live.restore(std::move(processorsBefore));
        transport.position.store(positionBefore, std::memory_order_release);
        transport.loop.start.store(loopStartBefore, std::memory_order_release);
        transport.loop.end.store(loopEndBefore, std::memory_order_release);
        transport.loop.enabled.store(loopEnabledBefore, std::memory_order_release);
        try {
            transport.updateClickTiming(session);
            publisher.publishLocked();
        } catch (const std::bad_alloc&) {
            // The graph from before the load is still the one playing.
        }
        return false;
    }
    return true;
}

bool ProjectFiles::writeFileLocked(const std::string& path, std::string& code, std::string& message) {
    return ProjectFile::writeAtomically(path, ProjectFile::toText(serializeLocked()), code, message);
}

} // namespace quenlar::engine
