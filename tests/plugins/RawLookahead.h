#pragma once
// The behaviour of the raw test plugin's variant QuenlarRawLookahead
// (RawGainPlugin.cpp): its one parameter sets a lookahead, the plugin's
// latency. The normalized value v gives round(v x kMaxSamples) samples; the
// audio passes at unity gain, delayed by them. When the latency changes (a
// parameter change in a process call, a state), the processor tells its edit
// controller with a message over their connection points, and the controller
// announces it to the host with restartComponent(kLatencyChanged), as plugins
// with a user-set lookahead do.

#include "pluginterfaces/vst/ivstmessage.h"

#include <array>
#include <atomic>

namespace raw_lookahead {

constexpr int kMaxSamples = 1000;

// The latency in samples of the normalized value (clamped to 0..1).
int samplesFor(double normalized);

// The delay line and the latency it applies. process and follow run on the
// processing thread (follow also where a state is set); latency() anywhere.
class Lookahead {
public:
    // Takes the parameter's normalized value; true when the latency changed.
    bool follow(double normalized);
    int latency() const { return latency_.load(std::memory_order_relaxed); }
    void clear();
    // Delays the first two channels by the latency, in place.
    void process(float* const* channels, int numChannels, int numSamples);

private:
    static constexpr int kRing = kMaxSamples + 1;
    std::atomic<int> latency_{samplesFor(0.5)};
    std::array<std::array<float, kRing>, 2> ring_{};
    int write_ = 0;
};

// The message the processor sends its controller when its latency changed:
// lives on the sender's stack, holds no attributes.
class LatencyChangedMessage final : public Steinberg::Vst::IMessage {
public:
    static constexpr const char* kId = "QuenlarLatencyChanged";
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
    Steinberg::FIDString PLUGIN_API getMessageID() override { return kId; }
    void PLUGIN_API setMessageID(Steinberg::FIDString) override {}
    Steinberg::Vst::IAttributeList* PLUGIN_API getAttributes() override { return nullptr; }
};

// Whether a message that reached the controller is the latency announcement.
bool isLatencyChanged(Steinberg::Vst::IMessage* message);

} // namespace raw_lookahead
