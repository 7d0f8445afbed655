// Reading a project document back into the session: "session.load",
// "session.clear", undo, redo and the rollback of a batch all replace the
// session this way. The records are read by the model's lenient document
// reader (engine/model/ProjectDocument.h); what needs the engine stays here:
// the rate the media loads at, each clip's media (clips whose media cannot be
// loaded stay in place with a warning), frozen tracks' renders and the
// transport. Everything is read into a local document first and moved into
// the session at the end, so the session is either the old one or the new
// one. Main thread, coreMutex held.

#include "engine/engine_core/EngineCore.h"
#include "engine/model/FrozenAudio.h"
#include "engine/model/ProjectDocument.h"
#include "engine/operations/ClipStretch.h"

namespace quenlar::engine {

void EngineCore::loadClipMediaLocked(ClipRecord& clip, json* warnings) {
    if (clip.kind == "midi")
        return;
    std::string code;
    std::string message;
    clip.asset = loadAsset(clip.filePath, code, message);
    if (clip.asset) {
        if (clip.stretch != 1.0)
            rebakeReadStretch(clip, [this](const std::string& path) {
                std::string loadCode;
                std::string loadMessage;
                return loadAsset(path, loadCode, loadMessage);
            });
        return;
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

void EngineCore::rebuildFromDocLocked(const json& doc, json* warnings) {
    // Clips and frozen-track files load at the document's rate: the session
    // takes it before they are read, and gets the old one back if reading fails
    // half-way. A new rate first drops what was made at the old one (cached
    // assets, processors, plugin loads), so nothing decoded or prepared at it
    // is handed out again.
    const double previousSampleRate = session.sampleRate;
    const double documentSampleRate = readDocumentSampleRate(doc);
    const bool rateChanges = documentSampleRate != previousSampleRate;
    const SourceLoader loadFile = [this](const std::string& path) {
        std::string code;
        std::string message;
        return loadAsset(path, code, message);
    };
    json newWarnings = json::array();
    DocumentHooks hooks;
    hooks.newId = [this](const char* prefix) { return newId(prefix); };
    hooks.clipRead = [&](ClipRecord& clip) { loadClipMediaLocked(clip, warnings != nullptr ? &newWarnings : nullptr); };
    session.sampleRate = documentSampleRate;
    if (rateChanges) {
        pruneDspLocked();
        live.invalidateLoads();
    }
    ProjectDocument read;
    try {
        read = readProjectDocument(doc, hooks);
        for (TrackRecord& track : read.session.tracks)
            reloadFrozenAudio(track, loadFile);
    } catch (...) {
        session.sampleRate = previousSampleRate;
        // The kept tracks' frozen renders left the cache with the old rate.
        if (rateChanges)
            for (TrackRecord& track : session.tracks)
                reloadFrozenAudio(track, loadFile);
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

} // namespace quenlar::engine
