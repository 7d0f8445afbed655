#pragma once
// Common base of the 23 built-in processors: sample rate, the type's parameter
// table and its lock-free parameter values.

#include "engine/dsp/IDsp.h"
#include "engine/dsp/ProcessorParameter.h"

#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

class DspBase : public IDsp {
public:
    // Any thread: clamps the value into the parameter's range (NaN becomes the
    // minimum) and stores it with one atomic store. False for an unknown name.
    bool setParam(const std::string& name, float value) override;
    // Main thread: name -> current value, as doubles.
    json params() const override;

    // The type's parameter table, in table order; fixed for the processor's life.
    const std::vector<ParamSpec>& paramSpecs() const { return specs; }
    // The rate processing runs at: 44100 until prepare stores a usable one.
    double currentSampleRate() const { return sampleRate; }

    // The rate prepare works at: the given one when it is finite and within
    // 8 kHz..384 kHz, else 44100, so a bad rate cannot size buffers absurdly or
    // put filters out of their stable range.
    static double usableSampleRate(double rate);

protected:
    DspBase(const ParamSpec* table, std::size_t count);

    // Processing thread: a parameter's current value (relaxed load).
    float param(std::size_t index) const { return values[index].load(std::memory_order_relaxed); }
    // Called first by every prepare.
    void storeSampleRate(double rate) { sampleRate = usableSampleRate(rate); }

    double sampleRate = 44100.0;

private:
    std::vector<ParamSpec> specs;
    // Written by setParam (any thread), read by processing and params.
    std::unique_ptr<std::atomic<float>[]> values;
};

} // namespace quenlar::engine
