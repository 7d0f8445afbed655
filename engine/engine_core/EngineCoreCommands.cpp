// EngineCore: running the rows of the family tables in their frames, and the
// services a command may ask of the core. Main thread.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/dispatcher/Dispatcher.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "engine/command/EngineControl.h"

#include <cstdlib>

namespace quenlar::engine {

// The core as commands see it: ids, assets, the undo recorder and processors,
// never the core itself. Every call happens with coreMutex held.
class CoreCommandServices final : public CommandServices {
public:
    explicit CoreCommandServices(EngineCore& core) : core(core) {}

    std::string newId(const char* prefix) override { return core.ids.next(prefix); }
    std::shared_ptr<const AudioAsset> loadAsset(const std::string& path, std::string& code,
                                                std::string& message) override {
        return core.assets.load(path, core.session.sampleRate, code, message);
    }
    void cacheAsset(const std::string& path, std::shared_ptr<const AudioAsset> asset) override {
        core.assets.enter(path, std::move(asset));
    }
    StretchedAssetCache& stretchedAssets() override { return core.assets.stretched(); }
    std::shared_ptr<const GraphSnapshot> buildFreshGraph() override { return core.publisher.buildLocked(true); }
    void recordUndo(const std::string& label) override {
        core.history.record(label, [this] { return core.files.serializeLocked(); });
    }
    void tempoChanged() override { core.transport.updateClickTiming(core.session); }
    void capturePluginStates() override { core.live.captureStates(); }
    void sampleRateChanged() override {
        core.publisher.pruneLocked(); // processors and cached assets of the old rate
        core.live.invalidateLoads();
        core.transport.updateClickTiming(core.session);
    }
    bool asyncPluginLoads() override { return asyncPluginLoadsEnabled(); }
    bool pluginKnown(const std::string& identifier) override {
        const PluginHost* host = core.live.pluginHost();
        return host != nullptr && !host->descriptionJson(identifier).is_null();
    }
    std::shared_ptr<IDsp> makeProcessor(const InsertRecord& record, std::string& error) override {
        return core.live.create(record, error);
    }
    void adoptProcessor(const std::string& key, std::shared_ptr<IDsp> processor, const std::string& type) override {
        core.live.adopt(key, std::move(processor), type);
    }
    std::optional<std::int64_t> automationWriteTime(const std::string& ownerId) override {
        // An owner's own mode (1 write, 2 off) wins; without one the global switch decides.
        const TransportSettings& settings = core.transport.settings;
        const auto mode = settings.automationModes.find(ownerId);
        const bool writes = mode == settings.automationModes.end() ? settings.automationWrite : mode->second == 1;
        if (!writes || !core.transport.run.playing())
            return std::nullopt;
        return core.transport.position.load(std::memory_order_acquire);
    }
    std::shared_ptr<IDsp> liveProcessor(const InsertRecord& record) override { return core.live.live(record); }
    std::shared_ptr<IDsp> existingProcessor(const std::string& key) override { return core.live.find(key); }
    bool pluginState(const IDsp& processor, std::string& out) override {
        const auto* hosted = dynamic_cast<const HostedPluginDsp*>(&processor);
        if (hosted == nullptr)
            return false;
        out = hosted->getStateBase64();
        return true;
    }
    bool setPluginState(IDsp& processor, const std::string& text) override {
        auto* hosted = dynamic_cast<HostedPluginDsp*>(&processor);
        if (hosted == nullptr)
            return false;
        hosted->setStateBase64(text);
        return true;
    }
    bool processorLoading(const std::string& key) override { return core.live.loading(key); }
    void dropProcessor(const std::string& key) override { core.live.drop(key); }
    void noteAppliedParam(const std::string& key, const std::string& name, const json& value) override {
        core.live.noteAppliedParam(key, name, value);
    }
    std::uint64_t sandboxMisses() override { return offlineSandboxMisses(); }
    void warnSandboxMisses(std::uint64_t before, const std::string& command) override {
        warnOfflineSandboxMisses(before, command);
    }

private:
    EngineCore& core;
};

// The owner as the transport, history and file commands see it. Every call
// happens with coreMutex held, unless the row's frame is unlocked.
class CoreEngineControl final : public EngineControl {
public:
    explicit CoreEngineControl(EngineCore& core) : core(core) {}

    Transport& transport() override { return core.transport; }
    Recording& recording() override { return core.recording; }
    void publish() override { core.publisher.publishLocked(); }

    json sessionState() override { return core.sessionState.buildLocked(); }
    json projectDocument() override { return core.files.serializeLocked(); }
    std::uint64_t revision() override { return core.changes.current(); }
    void dropLoadsAndAssets() override {
        core.live.invalidateLoads();
        core.live.forgetFailedInstruments();
        core.assets.clear();
    }
    json probeAudioFiles(const json& params, std::string& code, std::string& message) override {
        return Assets::probe(params, code, message);
    }
    History& history() override { return core.history; }
    void rebuildFromDocument(const json& document) override { core.files.rebuildFromDocLocked(document, nullptr); }
    void markDirty() override { core.changes.markDirty(); }

    void markSaved() override { core.changes.markSaved(); }
    void dropAnalysisCache() override { core.jobs.mixAnalysis().dropCacheLocked(); }
    bool replaceSession(const json& document, json& warnings) override {
        return core.files.replaceSessionLocked(document, warnings);
    }
    Autosave& autosave() override { return core.jobs.autosave(); }
    RenderProgress& renderProgress() override { return core.jobs.renderProgress(); }
    MixAnalysis& mixAnalysis() override { return core.jobs.mixAnalysis(); }
    const char* engineVersion() override { return core.jobs.engineVersion(); }

    PluginHost* pluginHost() override { return core.live.pluginHost(); }
    std::unique_lock<std::mutex> lockCore() override { return std::unique_lock(core.coreMutex); }
    bool forgetFailedInstrumentLoads() override { return core.live.forgetFailedInstruments(); }

private:
    EngineCore& core;
};

json EngineCore::runRow(const CommandRow& row, const json& params, std::string& code, std::string& message) {
    if (row.frame == Frame::edit) {
        std::lock_guard lock(coreMutex);
        return runEditFrameLocked(row, params, code, message);
    }
    std::unique_lock lock(coreMutex, std::defer_lock);
    if (row.frame == Frame::plain)
        lock.lock();
    CoreCommandServices services(*this);
    CoreEngineControl control(*this);
    CommandContext ctx(session, services, row, params);
    ctx.control = &control;
    if (!row.run(ctx)) {
        code = std::move(ctx.code);
        message = std::move(ctx.message);
        return json::object();
    }
    return std::move(ctx.reply);
}

json EngineCore::runEditFrameLocked(const CommandRow& row, const json& params, std::string& code,
                                    std::string& message) {
    CoreCommandServices services(*this);
    CommandContext ctx(session, services, row, params);
    bool applied = false;
    try {
        applied = row.run(ctx);
    } catch (const std::bad_alloc&) {
        // Commands compute before they record and commit, so nothing has changed.
        applied = ctx.fail(errors::kForbidden, errors::msg::kOutOfMemory);
    }
    // Inside a batch only the reply keys matter (an alias binds to one of
    // them): the batch's end builds the one state it answers with.
    const bool inBatch = history.batchOpen();
    if (!applied) {
        code = std::move(ctx.code);
        message = std::move(ctx.message);
        return inBatch ? json::object() : sessionState.buildLocked();
    }
    switch (row.epilogue) {
    case Epilogue::ownReply:
        return std::move(ctx.reply);
    case Epilogue::liveSetting:
        changes.bump();
        break;
    case Epilogue::edit:
        if (!ctx.changed) {
            json state = sessionState.buildLocked();
            state.update(ctx.reply);
            return state;
        }
        for (TrackRecord& track : session.tracks)
            sortClips(track.clips);
        changes.markDirty();
        break;
    }
    if (inBatch)
        return std::move(ctx.reply);
    publisher.publishLocked();
    json state = sessionState.buildLocked();
    state.update(ctx.reply);
    return state;
}

} // namespace quenlar::engine
