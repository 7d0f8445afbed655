/*
 * Turns the lookahead parameter into a latency in samples and delays up to two channels by it in
 * place. It does this through one ring per channel, and both rings share one write position.
 * follow swaps the latency atomically and reports a change. process reads the latency once per
 * block, so a new latency applies from the next block.
 */
#include "RawLookahead.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace Steinberg;

namespace raw_lookahead {

int samplesFor(double normalized) {
    return static_cast<int>(std::lround(std::clamp(normalized, 0.0, 1.0) * kMaxSamples));
}

bool Lookahead::follow(double normalized) {
    const int samples = samplesFor(normalized);
    // exchange returns the previous value, so setting the same latency again reports no change.
    return latency_.exchange(samples, std::memory_order_relaxed) != samples;
}

void Lookahead::clear() {
    for (auto& channel : ring_)
        channel.fill(0.0f);
    write_ = 0;
}

void Lookahead::process(float* const* channels, int numChannels, int numSamples) {
    const int delay = latency();
    int write = write_;
    for (int c = 0; c < std::min(numChannels, 2); ++c) {
        std::array<float, kRing>& ring = ring_[static_cast<std::size_t>(c)];
        write = write_;
        for (int i = 0; i < numSamples; ++i) {
            ring[static_cast<std::size_t>(write)] = channels[c][i];
            // Delay 3 at write 10 reads index 7, stored three samples before; delay 0 reads the
            // sample just stored.
            channels[c][i] = ring[static_cast<std::size_t>((write - delay + kRing) % kRing)];
            write = (write + 1) % kRing;
        }
    }
    write_ = numChannels > 0 ? write : (write_ + numSamples) % kRing;
}

tresult PLUGIN_API LatencyChangedMessage::queryInterface(const TUID iid, void** obj) {
    QUERY_INTERFACE(iid, obj, FUnknown::iid, Vst::IMessage)
    QUERY_INTERFACE(iid, obj, Vst::IMessage::iid, Vst::IMessage)
    *obj = nullptr;
    return kNoInterface;
}

bool isLatencyChanged(Vst::IMessage* message) {
    return message != nullptr && message->getMessageID() != nullptr &&
           std::strcmp(message->getMessageID(), LatencyChangedMessage::kId) == 0;
}

} // namespace raw_lookahead
