#pragma once
// Detector input of the compressor and the gate. Real-time safe.

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

// The level one sample contributes to a dynamics detector: the louder of the two
// key channels while a key input is present (silence past its end), else the
// louder of the processed channels 0 and 1. Null channels count as silence.
// Made at the start of a process call, on the processing thread.
class KeyDetector {
public:
    KeyDetector(const float* const* keyChannels, int keyLength, float* const* channels, int numChannels)
        : keyed(keyChannels != nullptr), length(keyLength) {
        if (keyed) {
            first = keyChannels[0];
            second = keyChannels[1];
        } else if (channels != nullptr) {
            first = numChannels >= 1 ? channels[0] : nullptr;
            second = numChannels >= 2 ? channels[1] : nullptr;
        }
    }

    float level(int i) const {
        if (keyed && i >= length)
            return 0.0f;
        const float a = first != nullptr ? std::fabs(first[i]) : 0.0f;
        const float b = second != nullptr ? std::fabs(second[i]) : 0.0f;
        return std::max(a, b);
    }

private:
    bool keyed;
    int length;
    const float* first = nullptr;
    const float* second = nullptr;
};

} // namespace quenlar::engine
