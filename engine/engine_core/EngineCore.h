#pragma once
// The engine's central object and sole owner of the session. Implements every
// command operation (IEngineService) and the audio thread's block entry.
// Members guarded by coreMutex; functions ending in "Locked" expect it held.

#include "engine/dispatcher/IEngineService.h"
#include "engine/engine_core/IRealtimeProcessor.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace quenlar::engine {

class PluginHost;

class EngineCore : public IEngineService, public IRealtimeProcessor {
public:
    explicit EngineCore(PluginHost* host);
    ~EngineCore() override;

    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    // IEngineService, in slot order.
    json sessionClear() override;
    json sessionAddTrack(const json& params, std::string& code, std::string& message) override;
    json sessionAddClip(const json& params, std::string& code, std::string& message) override;
    json sessionGetState() override;
    json sessionGetRevision() override;
    json transportPlay() override;
    json transportStop() override;
    json transportLocate(const json& params, std::string& code, std::string& message) override;
    json transportSetLoop(const json& params, std::string& code, std::string& message) override;
    json transportGetState() override;
    json renderOffline(const json& params, std::string& code, std::string& message) override;
    json sessionSave(const json& params, std::string& code, std::string& message) override;
    json sessionLoad(const json& params, std::string& code, std::string& message) override;
    json sessionSetAutosave(const json& params, std::string& code, std::string& message) override;
    void autosaveTick() override;
    json editCommand(const std::string& name, const json& params, std::string& code, std::string& message) override;
    json editUndo(std::string& code, std::string& message) override;
    json editRedo(std::string& code, std::string& message) override;
    json editGetHistory() override;
    json beginBatch(const std::string& label, bool transient) override;
    json endBatch() override;
    json rollbackBatch() override;
    json sessionSetTrackArmed(const json& params, std::string& code, std::string& message) override;
    json transportRecord(const json& params, std::string& code, std::string& message) override;
    json transportSetAutomationWrite(const json& params, std::string& code, std::string& message) override;
    json transportSetAutomationMode(const json& params, std::string& code, std::string& message) override;
    json renderExport(const json& params, std::string& code, std::string& message) override;
    json renderExportStems(const json& params, std::string& code, std::string& message) override;
    json midiCommand(const std::string& name, const json& params, std::string& code, std::string& message) override;
    json exportMidi(const json& params, std::string& code, std::string& message) override;
    json analysisRun(const json& params, std::string& code, std::string& message) override;
    json analysisHistory() override;
    json analysisCompare(const json& params, std::string& code, std::string& message) override;
    json analysisRelease() override;
    json pluginsScan(const json& params, std::string& code, std::string& message) override;
    json pluginsList(const json& params) override;
    json midiInCommand(const std::string& name, const json& params, std::string& code, std::string& message) override;
    json midiOutCommand(const std::string& name, const json& params, std::string& code, std::string& message) override;
    json transportSetMetronome(const json& params, std::string& code, std::string& message) override;
    json transportSetLowLatencyMonitor(const json& params, std::string& code, std::string& message) override;
    json transportSetSoloMode(const json& params, std::string& code, std::string& message) override;
    json freezeCommand(const std::string& name, const json& params, std::string& code, std::string& message) override;
    json rhythmCommand(const std::string& name, const json& params, std::string& code, std::string& message) override;
    json getClipPeaks(const json& params, std::string& code, std::string& message) override;
    json getRecordingState(const json& params, std::string& code, std::string& message) override;
    json probeAudioFiles(const json& params, std::string& code, std::string& message) override;
    json pluginsOpenEditor(const json& params, std::string& code, std::string& message) override;
    json pluginsCloseEditor(const json& params, std::string& code, std::string& message) override;
    json pluginsTestCrashSandbox(const json& params, std::string& code, std::string& message) override;
    json getProcessorCatalog() override;
    json getInsertMeter(const json& params, std::string& code, std::string& message) override;

    // IRealtimeProcessor.
    void processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) override;

    // Installed once by the engine's main.
    void setRenderProgressSink(std::function<void(const json&)> sink);
    void setOutputPairsListener(std::function<void(unsigned)> listener);

    // Main loop, before every wait for input: adopts finished background plugin loads.
    void drainPluginLoads();
    // Meter thread: the strip meters, under coreMutex.
    json mixerMeters();

    // Written by the audio thread in every block, read by the meter thread.
    std::atomic<bool> mixerActiveWhileStopped{false};

private:
    std::mutex coreMutex;
    PluginHost* pluginHost;
    std::function<void(unsigned)> outputPairsListener;
    std::function<void(const json&)> renderProgressSink;
};

} // namespace quenlar::engine
