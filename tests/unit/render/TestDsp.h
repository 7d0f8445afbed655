#pragma once
// A processor for graph tests: reports the latency it is given, remembers every
// setParam call and every reset, and passes audio through unchanged.

#include "engine/dsp/IDsp.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quenlar::engine::testing {

class TestDsp final : public IDsp {
public:
    explicit TestDsp(int latency = 0, bool instrument = false) : latency(latency), instrument(instrument) {}

    const char* type() const override { return "test"; }
    void prepare(double, int) override {}
    void process(float* const*, int, int) override {}
    void reset() override { ++resets; }
    int latencySamples() const override { return latency; }
    bool isInstrument() const override { return instrument; }
    bool setParam(const std::string& name, float value) override {
        calls.emplace_back(name, value);
        return true;
    }
    json params() const override { return json::object(); }

    int latency;
    bool instrument;
    int resets = 0;
    std::vector<std::pair<std::string, float>> calls;
};

} // namespace quenlar::engine::testing
