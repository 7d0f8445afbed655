#pragma once
// Control side (the offline note chase); allocates.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quenlar::engine {

// A per-sample recursion of an instrument's voice (x_0 = start, x_k+1 =
// step(x_k)) read at any k: every 16th value is kept as it is reached, so a
// read steps at most 15 times from the last kept value before it. A value
// that the step keeps as it is holds from there on.
template <class Step>
class StepSequence {
public:
    StepSequence(float start, Step step) : step(step) { kept.push_back(start); }

    float at(std::int64_t k) {
        while (static_cast<std::int64_t>(kept.size()) * kEvery <= k && !settled) {
            float x = kept.back();
            for (int i = 0; i < kEvery; ++i)
                x = step(x);
            settled = x == kept.back();
            kept.push_back(x);
        }
        const auto mark = std::min<std::int64_t>(k / kEvery, static_cast<std::int64_t>(kept.size()) - 1);
        float x = kept[static_cast<std::size_t>(mark)];
        for (std::int64_t i = mark * kEvery; i < k && !(settled && mark + 1 == static_cast<std::int64_t>(kept.size()));
             ++i)
            x = step(x);
        return x;
    }

private:
    static constexpr int kEvery = 16;
    Step step;
    std::vector<float> kept;
    bool settled = false;
};

} // namespace quenlar::engine
