#pragma once
// The engine's audio device service: opens and configures the device and calls
// the real-time processor for every device block.

#include "engine/dispatcher/IAudioService.h"

namespace quenlar::engine {

class IRealtimeProcessor;

class JuceAudioService : public IAudioService {
public:
    explicit JuceAudioService(IRealtimeProcessor* processor);
    ~JuceAudioService() override;

    json getDevices() override;
    json getState() override;
    json configure(const json& params, std::string& code, std::string& message) override;
    json start(std::string& code, std::string& message) override;
    json stop() override;
    json setTestTone(const json& params, std::string& code, std::string& message) override;
    json meterSnapshot() override;
    json setInputMonitor(const json& params, std::string& code, std::string& message) override;
    json testPump(const json& params, std::string& code, std::string& message) override;

    // The session's hardware output pairs as a bit mask; called through the core's listener.
    void setSessionPairs(unsigned mask);

private:
    IRealtimeProcessor* processor;
};

} // namespace quenlar::engine
