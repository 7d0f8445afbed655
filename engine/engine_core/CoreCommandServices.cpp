/*
 * Serves the calls commands make by forwarding each to one of the core's members: the id source,
 * assets, history, publisher, transport and live processors. The calls that make, adopt, fetch,
 * set or drop processors, and the tempo and rate hooks, first count up changes.liveTouches; a
 * batch rollback compares that count with the one saved when the batch opened and rebuilds the
 * playing graph only when it moved. Plugin-specific calls look for a HostedPluginDsp by
 * dynamic_cast and treat any other processor as not a plugin. Nothing here takes coreMutex.
 */
#include "engine/engine_core/CoreCommandServices.h"

#include "engine/engine_core/EngineCore.h"
#include "engine/engine_core/PluginLoadQueue.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"

namespace quenlar::engine {

std::string CoreCommandServices::newId(const char* prefix) { return core.ids.next(prefix); }

std::shared_ptr<const AudioAsset> CoreCommandServices::loadAsset(const std::string& path, std::string& code,
                                                                 std::string& message) {
    // Loads at the session's current rate, so the asset matches the rate the graph plays at; code
    // and message go straight to the loader.
    return core.assets.load(path, core.session.sampleRate, code, message);
}

void CoreCommandServices::cacheAsset(const std::string& path, std::shared_ptr<const AudioAsset> asset) {
    core.assets.enter(path, std::move(asset));
}

StretchedAssetCache& CoreCommandServices::stretchedAssets() { return core.assets.stretched(); }

std::shared_ptr<const GraphSnapshot> CoreCommandServices::buildFreshGraph() {
    // The publisher builds the graph from the current session and returns it; nothing here
    // publishes it.
    return core.publisher.buildLocked(true);
}

void CoreCommandServices::recordUndo(const std::string& label) {
    // The snapshot is passed as a callback, so it is made only when the history calls it.
    core.history.record(label, [this] { return core.files.snapshotLocked(); });
}

void CoreCommandServices::tempoChanged() {
    // Click timing is held by the playing graph, so a batch that changes tempo counts as touching
    // it and a rollback rebuilds the graph.
    ++core.changes.liveTouches;
    core.transport.updateClickTiming(core.session);
}

void CoreCommandServices::capturePluginStates() { core.live.captureStates(); }

void CoreCommandServices::sampleRateChanged() {
    ++core.changes.liveTouches;
    // The same steps a batch rollback takes when the rate differs, except that frozen renders are
    // not loaded again here.
    core.publisher.pruneLocked(); // processors and cached assets of the old rate
    core.live.invalidateLoads();
    core.transport.updateClickTiming(core.session);
}

bool CoreCommandServices::asyncPluginLoads() { return asyncPluginLoadsEnabled(); }

bool CoreCommandServices::pluginKnown(const std::string& identifier) {
    const PluginHost* host = core.live.pluginHost();
    // Without a plugin host no identifier is known; with one, a null description means unknown.
    return host != nullptr && !host->descriptionJson(identifier).is_null();
}

int CoreCommandServices::pluginAudioOutputs(const std::string& identifier) {
    const PluginHost* host = core.live.pluginHost();
    const json description = host != nullptr ? host->descriptionJson(identifier) : json(nullptr);
    // Returns -1 when there is no host, no description object, or no integer numOutputs. Example:
    // {"numOutputs": 2} gives 2, while {"numOutputs": 2.0} is a float in the JSON and gives -1.
    const json* outputs = description.is_object() ? bridge::findMember(description, "numOutputs") : nullptr;
    return outputs != nullptr && outputs->is_number_integer() ? outputs->get<int>() : -1;
}

std::shared_ptr<IDsp> CoreCommandServices::makeProcessor(const InsertRecord& record, std::string& error) {
    // Counted before creating, so a failed creation still counts as a touch.
    ++core.changes.liveTouches;
    return core.live.create(record, error);
}

void CoreCommandServices::adoptProcessor(const std::string& key, std::shared_ptr<IDsp> processor,
                                         const std::string& type) {
    ++core.changes.liveTouches;
    core.live.adopt(key, std::move(processor), type);
}

std::optional<std::int64_t> CoreCommandServices::automationWriteTime(const std::string& ownerId) {
    // An owner's own mode (1 write, 2 off) wins; without one the global switch decides.
    const TransportSettings& settings = core.transport.settings;
    const auto mode = settings.automationModes.find(ownerId);
    // Example: an owner with mode 2 never writes even with the global switch on; an owner with no
    // entry writes whenever automationWrite is true.
    const bool writes = mode == settings.automationModes.end() ? settings.automationWrite : mode->second == 1;
    if (!writes || !core.transport.run.playing())
        return std::nullopt;
    // While writing and playing, the write time is the transport's current position, read with
    // acquire.
    return core.transport.position.load(std::memory_order_acquire);
}

std::shared_ptr<IDsp> CoreCommandServices::liveProcessor(const InsertRecord& record) {
    ++core.changes.liveTouches;
    return core.live.live(record);
}

// A caller may set what it finds straight (a bypass, a state): counted as a touch.
std::shared_ptr<IDsp> CoreCommandServices::existingProcessor(const std::string& key) {
    ++core.changes.liveTouches;
    return core.live.find(key);
}

bool CoreCommandServices::pluginState(const IDsp& processor, std::string& out) {
    // Any processor that is not a HostedPluginDsp reports no state and leaves `out` as it was.
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&processor);
    if (hosted == nullptr)
        return false;
    out = hosted->getStateBase64();
    return true;
}

json CoreCommandServices::processorSettings(const InsertRecord& record, const IDsp& processor) {
    json reported = processor.params();
    // The processor's own params, then amended by the live processors for the insert's record.
    core.live.showOwned(record, reported);
    return reported;
}

bool CoreCommandServices::laneHidesState(const InsertRecord& record, const IDsp& processor) {
    return core.live.laneHidesState(record, processor);
}

CommandServices::PluginStateGiven CoreCommandServices::setPluginState(IDsp& processor, const std::string& text) {
    // Counted before the cast, so a processor that turns out not to be a plugin still counts as
    // touched.
    ++core.changes.liveTouches;
    auto* hosted = dynamic_cast<HostedPluginDsp*>(&processor);
    if (hosted == nullptr)
        return PluginStateGiven::notPlugin;
    return hosted->setStateBase64(text) ? PluginStateGiven::given : PluginStateGiven::notTaken;
}

bool CoreCommandServices::pluginEnded(const IDsp& processor) {
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&processor);
    // Only a hosted plugin can end: one that is no longer alive or whose host stopped. Any other
    // processor never ends.
    return hosted != nullptr && (!hosted->alive() || hosted->hostStopped());
}

bool CoreCommandServices::insertMissing(const InsertRecord& record) { return core.live.insertMissing(record); }

bool CoreCommandServices::processorLoading(const std::string& key) { return core.live.loading(key); }

void CoreCommandServices::dropProcessor(const std::string& key) {
    ++core.changes.liveTouches;
    core.live.drop(key);
}

void CoreCommandServices::noteAppliedParam(const std::string& key, const std::string& name, const json& value) {
    ++core.changes.liveTouches;
    core.live.noteAppliedParam(key, name, value);
}

void CoreCommandServices::notePluginState(const std::string& key, const std::string& text, const json& reported) {
    ++core.changes.liveTouches;
    core.live.noteStateGiven(key, text, reported);
}

// Neither of these two uses the core, so they need no lock.
std::uint64_t CoreCommandServices::sandboxMisses() { return offlineSandboxMisses(); }

void CoreCommandServices::warnSandboxMisses(std::uint64_t before, const std::string& command) {
    warnOfflineSandboxMisses(before, command);
}

} // namespace quenlar::engine
