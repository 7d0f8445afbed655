// Project files: "session.save", "session.load", the autosave settings and the
// autosave pass. Every file is the project document written through a
// temporary sibling and one atomic rename. Save, load and setAutosave run on
// the main thread, autosave passes on the autosave thread; all hold coreMutex
// for their whole run, file input and output included.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonText.h"
#include "engine/engine_core/ProjectFile.h"
#include "engine/plugin_host/HostedPluginDsp.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <new>

namespace quenlar::engine {
namespace {

constexpr std::int64_t kMinAutosaveIntervalMs = 250;

std::int64_t steadyNowMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::int64_t>(ns.count() / 1'000'000);
}

// The project document at path, checked for what a load needs (an object with
// an integer schemaVersion this engine reads and a tracks array), its version
// set to the current one; false with the refusal's code and message.
bool readLoadableDocument(const std::string& path, json& doc, const char*& code, std::string& message) {
    auto refuse = [&](const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return false;
    };
    // Text that cannot be read, is not JSON, or nests absurdly deep is corrupt.
    std::string text;
    const auto status = ProjectFile::read(path, text);
    if (status == ProjectFile::ReadStatus::NotAFile)
        return refuse(errors::kFileNotFound, errors::msg::kProjectNotFoundPrefix + path);
    if (status == ProjectFile::ReadStatus::TooLarge)
        return refuse(errors::kCorruptProject, errors::msg::kProjectTooLargePrefix + path);
    bool tooDeep = false;
    if (status == ProjectFile::ReadStatus::Read)
        doc = bridge::parseBounded(text, tooDeep);
    text = std::string();
    const auto version = doc.is_object() ? doc.find("schemaVersion") : doc.end();
    const auto trackList = doc.is_object() ? doc.find("tracks") : doc.end();
    if (tooDeep || !doc.is_object() || version == doc.end() || !version->is_number_integer() ||
        trackList == doc.end() || !trackList->is_array())
        return refuse(errors::kCorruptProject, errors::msg::kCorruptProjectPrefix + path);

    // Compared at full width: a version beyond the int range is never narrowed into a valid one.
    if (version->is_number_unsigned()) {
        const auto v = version->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kProjectSchemaVersion))
            return refuse(errors::kNewerSchema, errors::msg::kNewerSchemaPrefix + std::to_string(v) + " > v" +
                                                  std::to_string(kProjectSchemaVersion) + ").");
        if (v < 1)
            return refuse(errors::kCorruptProject, errors::msg::kInvalidSchemaVersion);
    } else {
        const auto v = version->get<std::int64_t>();
        if (v > kProjectSchemaVersion)
            return refuse(errors::kNewerSchema, errors::msg::kNewerSchemaPrefix + std::to_string(v) + " > v" +
                                                  std::to_string(kProjectSchemaVersion) + ").");
        if (v < 1)
            return refuse(errors::kCorruptProject, errors::msg::kInvalidSchemaVersion);
    }
    // Older versions are read as the current one, the reader's defaults filling what they lack.
    doc["schemaVersion"] = kProjectSchemaVersion;
    return true;
}

} // namespace

bool EngineCore::writeProjectFileLocked(const std::string& path, std::string& code, std::string& message) {
    return ProjectFile::writeAtomically(path, ProjectFile::toText(serializeProjectLocked()), code, message);
}

void EngineCore::capturePluginStatesLocked() {
    // Only live hosted plugins hold a state beyond their parameters; built-in
    // processors and plugins missing or still loading keep the stored text.
    const auto capture = [this](const std::string& key, std::string& into) {
        const auto it = liveInstances.find(key);
        if (it == liveInstances.end())
            return;
        if (const auto* hosted = dynamic_cast<const HostedPluginDsp*>(it->second.get()))
            into = hosted->getStateBase64();
    };
    for (TrackRecord& track : session.tracks) {
        for (InsertRecord& insert : track.inserts)
            capture(insert.id, insert.stateBlob);
        capture(track.id + ":instrument", track.instrumentState);
    }
    for (BusRecord& bus : session.buses)
        for (InsertRecord& insert : bus.inserts)
            capture(insert.id, insert.stateBlob);
    for (InsertRecord& insert : session.masterInserts)
        capture(insert.id, insert.stateBlob);
}

json EngineCore::sessionSave(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    capturePluginStatesLocked();

    const auto path = params.find("path");
    if (path == params.end() || !path->is_string()) {
        code = errors::kBadParams;
        message = errors::msg::kSaveRequiresPath;
        return json::object();
    }
    // The new name is written with the document but kept only when the write succeeds.
    std::string previousName = session.name;
    if (const auto newName = params.find("name"); newName != params.end() && newName->is_string())
        session.name = newName->get<std::string>();

    const std::string target = path->get<std::string>();
    if (!writeProjectFileLocked(target, code, message)) {
        session.name = std::move(previousName);
        return json::object();
    }

    dirty = false;
    autosaveDirty = false;
    revision.fetch_add(1, std::memory_order_relaxed);
    json result = json::object();
    result["path"] = target;
    result["schemaVersion"] = kProjectSchemaVersion;
    result["projectId"] = session.projectId;
    result["name"] = session.name;
    return result;
}

json EngineCore::sessionLoad(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    mixAnalysis.dropCacheLocked();

    auto fail = [&](const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return sessionStateLocked();
    };

    const auto pathParam = params.find("path");
    if (pathParam == params.end() || !pathParam->is_string())
        return fail(errors::kBadParams, errors::msg::kLoadRequiresPath);
    const std::string path = pathParam->get<std::string>();

    json doc;
    const char* readCode = nullptr;
    std::string readMessage;
    if (!readLoadableDocument(path, doc, readCode, readMessage))
        return fail(readCode, std::move(readMessage));

    // Records, processors and graph are all built before the history goes and
    // the load counts; running out of memory on the way puts back what the
    // building touched, and the old graph never stopped playing.
    json warnings = json::array();
    Session sessionBefore = session;
    auto modesBefore = automationModes;
    auto instancesBefore = liveInstances;
    auto originsBefore = liveInstanceOrigins;
    auto failedBefore = pluginLoads.failedInstruments;
    const std::int64_t positionBefore = transportPosition.load(std::memory_order_acquire);
    const std::int64_t loopStartBefore = loopStart.load(std::memory_order_acquire);
    const std::int64_t loopEndBefore = loopEnd.load(std::memory_order_acquire);
    const bool loopEnabledBefore = loopEnabled.load(std::memory_order_acquire);
    try {
        rebuildFromDocLocked(doc, &warnings);
        invalidatePluginLoadsLocked();
        pluginLoads.failedInstruments.clear();
        publishSnapshot();
    } catch (const std::bad_alloc&) {
        // Moves only, then one graph of the old records: it re-applies the
        // parameters the failed build may have pushed into shared processors.
        session = std::move(sessionBefore);
        automationModes = std::move(modesBefore);
        liveInstances = std::move(instancesBefore);
        liveInstanceOrigins = std::move(originsBefore);
        // Loads made stale stay stale: the old records' plugins queue anew below.
        pluginLoads.failedInstruments = std::move(failedBefore);
        transportPosition.store(positionBefore, std::memory_order_release);
        loopStart.store(loopStartBefore, std::memory_order_release);
        loopEnd.store(loopEndBefore, std::memory_order_release);
        loopEnabled.store(loopEnabledBefore, std::memory_order_release);
        try {
            updateClickTimingLocked();
            publishSnapshot();
        } catch (const std::bad_alloc&) {
            // The graph from before the load is still the one playing.
        }
        return fail(errors::kForbidden, errors::msg::kOutOfMemory);
    }

    undoStack.clear();
    redoStack.clear();
    transportRun.stop();
    dirty = false;
    autosaveDirty = false;
    revision.fetch_add(1, std::memory_order_relaxed);

    json state = sessionStateLocked();
    state["warnings"] = std::move(warnings);
    state["loadedFrom"] = path;
    return state;
}

json EngineCore::sessionSetAutosave(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    const auto enabled = params.find("enabled");
    if (enabled == params.end() || !enabled->is_boolean()) {
        code = errors::kBadParams;
        message = errors::msg::kSetAutosaveRequires;
        return json::object();
    }
    autosaveEnabled = enabled->get<bool>();
    if (const auto path = params.find("path"); path != params.end() && path->is_string())
        autosavePath = path->get<std::string>();
    if (const auto interval = params.find("intervalMs"); interval != params.end() && interval->is_number_integer()) {
        std::int64_t ms = std::numeric_limits<std::int64_t>::max();
        if (!interval->is_number_unsigned() ||
            interval->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            ms = interval->get<std::int64_t>();
        autosaveIntervalMs = std::max(ms, kMinAutosaveIntervalMs);
    }
    if (autosaveEnabled && autosavePath.empty()) {
        autosaveEnabled = false;
        code = errors::kBadParams;
        message = errors::msg::kAutosaveNeedsPath;
    }
    json result = json::object();
    result["enabled"] = autosaveEnabled;
    result["path"] = autosavePath;
    result["intervalMs"] = autosaveIntervalMs;
    return result;
}

void EngineCore::autosaveTick() {
    std::lock_guard lock(coreMutex);
    // An open batch is half applied: its end marks the session dirty again, so
    // a later pass writes the finished state.
    if (!autosaveEnabled || !autosaveDirty || batchDepth > 0)
        return;
    const std::int64_t now = steadyNowMs();
    if (now - lastAutosaveMs < autosaveIntervalMs)
        return;
    std::string code;
    std::string message;
    if (writeProjectFileLocked(autosavePath, code, message)) {
        autosaveDirty = false;
        lastAutosaveMs = now;
    }
}

} // namespace quenlar::engine
