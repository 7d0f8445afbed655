#pragma once
// The frames a file really holds when its header claims `claimed`: the largest n
// up to the claim such that frame n - 1 can be read, found by asking
// `readable(frame)` about single frames (one question for a sound file, about
// 2 x log2(claim) for one that claims more than it holds). Frames are readable
// from 0 up to the real end and not after it.

#include <algorithm>
#include <cstdint>

namespace quenlar::engine {

template <typename Readable>
std::int64_t heldFrames(std::int64_t claimed, Readable&& readable) {
    if (claimed <= 0 || readable(claimed - 1))
        return std::max<std::int64_t>(claimed, 0);
    std::int64_t low = 0, high = claimed - 1;   // frames [0, low) are readable; frame `high` is not
    while (low < high) {
        const std::int64_t mid = low + (high - low) / 2;
        if (readable(mid))
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

} // namespace quenlar::engine
