#pragma once
// The owner as the transport, history and file commands see it
// (EngineControl). Made by EngineCore for one row of the plain or unlocked
// frame; main thread, every call with coreMutex held unless the row's frame
// is unlocked (EngineControl says which calls need no lock).

#include "engine/command/EngineControl.h"

namespace quenlar::engine {

class EngineCore;

class CoreEngineControl final : public EngineControl {
public:
    explicit CoreEngineControl(EngineCore& core) : core(core) {}

    Transport& transport() override;
    Recording& recording() override;
    void publish() override;

    json projectDocument() override;
    SessionSnapshot snapshot() override;
    std::uint64_t revision() override;
    void dropLoadsAndAssets() override;
    json probeAudioFiles(const json& params, std::string& code, std::string& message) override;
    History& history() override;
    void rebuildFromDocument(const json& document) override;
    void restoreSnapshot(const SessionSnapshot& snapshot, json& warnings) override;
    void markDirty() override;

    PluginHost* pluginHost() override;
    std::unique_lock<std::mutex> lockCore() override;
    bool forgetFailedInstrumentLoads() override;
    bool replaceEndedPlugins() override;

    void markSaved() override;
    void dropAnalysisCache() override;
    bool replaceSession(const json& document, json& warnings) override;
    Autosave& autosave() override;

    RenderProgress& renderProgress() override;
    MixAnalysis& mixAnalysis() override;
    const char* engineVersion() override;

private:
    EngineCore& core;
};

} // namespace quenlar::engine
