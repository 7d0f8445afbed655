#pragma once
// The audio device service as the dispatcher and the meter thread see it.

#include <nlohmann/json.hpp>
#include <string>

namespace quenlar::engine {

using json = nlohmann::json;

class IAudioService {
public:
    virtual ~IAudioService() = default;

    virtual json getDevices() = 0;
    virtual json getState() = 0;
    virtual json configure(const json& params, std::string& code, std::string& message) = 0;
    virtual json start(std::string& code, std::string& message) = 0;
    virtual json stop() = 0;
    virtual json setTestTone(const json& params, std::string& code, std::string& message) = 0;
    // The device part of "audio.meters"; null while no device callback is attached. Meter thread.
    virtual json meterSnapshot() = 0;
    virtual json setInputMonitor(const json& params, std::string& code, std::string& message) = 0;
    virtual json testPump(const json& params, std::string& code, std::string& message) = 0;
};

} // namespace quenlar::engine
