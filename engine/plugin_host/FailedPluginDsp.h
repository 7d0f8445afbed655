#pragma once
// Stands in an offline graph for a plugin that was there when the job began
// but did not load for it (its host crashed or stalled past the load's limit):
// its blocks pass through and failure() says why, so the job fails instead of
// rendering without it. Main thread; made by the offline processor factory.

#include "engine/plugin_host/HostedPluginDsp.h"

#include <string>

namespace quenlar::engine {

class FailedPluginDsp : public HostedPluginDsp {
public:
    FailedPluginDsp(std::string identifier, const char* cause) : identifier_(std::move(identifier)), cause_(cause) {}

    void prepare(double, int) override {}
    void process(float* const*, int, int) override {}
    void reset() override {}
    bool setParam(const std::string&, float) override { return false; }
    json params() const override { return json::object(); }
    ParamAccess paramAccess(const std::string&) const override { return ParamAccess::unknown; }
    std::string storedSettingKey(const std::string&) const override { return {}; }
    const std::string& identifier() const override { return identifier_; }
    std::string getStateBase64() const override { return {}; }
    bool setStateBase64(const std::string&) override { return true; }
    bool alive() const override { return false; }
    const char* failure() const noexcept override { return cause_; }

private:
    std::string identifier_;
    const char* cause_; // static storage
};

} // namespace quenlar::engine
