/*
 * Declares the CommandServices the core gives to commands: it holds only a reference to the
 * EngineCore and forwards each override to one of the core's members, so the core must outlive it.
 * Callers hold coreMutex for every call but sandboxMisses and warnSandboxMisses; no method takes
 * the lock itself.
 */
#pragma once
// The core as commands see it (CommandServices): ids, assets, the undo
// recorder and processors, never the core itself. Made by EngineCore for one
// row; main thread, every call with coreMutex held (sandboxMisses and
// warnSandboxMisses need no lock).

#include "engine/command/Command.h"

namespace quenlar::engine {

class EngineCore;

class CoreCommandServices final : public CommandServices {
public:
    // Keeps only the reference; nothing is copied or owned.
    explicit CoreCommandServices(EngineCore& core) : core(core) {}

    std::string newId(const char* prefix) override;
    std::shared_ptr<const AudioAsset> loadAsset(const std::string& path, std::string& code,
                                                std::string& message) override;
    void cacheAsset(const std::string& path, std::shared_ptr<const AudioAsset> asset) override;
    StretchedAssetCache& stretchedAssets() override;
    // Returns a graph built from the current session, unpublished.
    std::shared_ptr<const GraphSnapshot> buildFreshGraph() override;
    void recordUndo(const std::string& label) override;
    void tempoChanged() override;
    void capturePluginStates() override;
    void sampleRateChanged() override;
    bool asyncPluginLoads() override;
    bool pluginKnown(const std::string& identifier) override;
    int pluginAudioOutputs(const std::string& identifier) override;
    std::shared_ptr<IDsp> makeProcessor(const InsertRecord& record, std::string& error) override;
    void adoptProcessor(const std::string& key, std::shared_ptr<IDsp> processor, const std::string& type) override;
    // Empty unless automation writing is on for the owner and the transport plays; then the
    // transport's position.
    std::optional<std::int64_t> automationWriteTime(const std::string& ownerId) override;
    std::shared_ptr<IDsp> liveProcessor(const InsertRecord& record) override;
    // Counts a live touch even when no processor exists under the key.
    std::shared_ptr<IDsp> existingProcessor(const std::string& key) override;
    bool pluginState(const IDsp& processor, std::string& out) override;
    json processorSettings(const InsertRecord& record, const IDsp& processor) override;
    bool laneHidesState(const InsertRecord& record, const IDsp& processor) override;
    // notPlugin for any processor that is not hosted; notTaken when the plugin refused the text.
    PluginStateGiven setPluginState(IDsp& processor, const std::string& text) override;
    bool pluginEnded(const IDsp& processor) override;
    bool insertMissing(const InsertRecord& record) override;
    bool processorLoading(const std::string& key) override;
    void dropProcessor(const std::string& key) override;
    void noteAppliedParam(const std::string& key, const std::string& name, const json& value) override;
    void notePluginState(const std::string& key, const std::string& text, const json& reported) override;
    std::uint64_t sandboxMisses() override;
    void warnSandboxMisses(std::uint64_t before, const std::string& command) override;

private:
    // A reference only: the core owns every service this reaches.
    EngineCore& core;
};

} // namespace quenlar::engine
