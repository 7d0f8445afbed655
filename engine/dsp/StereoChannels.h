#pragma once
// Channels 0 and 1 of a processing call, for processors that work on those two only.

namespace quenlar::engine {

// Channel 0 when numChannels >= 1 and channel 1 when numChannels >= 2, each
// null when absent. Made on the processing thread at the start of a call.
struct StereoChannels {
    float* ch[2] = {nullptr, nullptr};

    StereoChannels(float* const* channels, int numChannels) {
        if (channels == nullptr)
            return;
        if (numChannels >= 1)
            ch[0] = channels[0];
        if (numChannels >= 2)
            ch[1] = channels[1];
    }
    bool any() const { return ch[0] != nullptr || ch[1] != nullptr; }
};

} // namespace quenlar::engine
