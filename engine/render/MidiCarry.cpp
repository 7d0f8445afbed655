// Real-time code (except the constructor): no lock, no allocation.
#include "engine/render/MidiCarry.h"

#include <algorithm>

namespace quenlar::engine {

MidiCarry::MidiCarry()
    : events_(std::make_unique<MidiEventCompact[]>(kCapacity)), device_(std::make_unique<bool[]>(kCapacity)) {}

// n is clamped, so a negative count drops nothing and one beyond the size empties the carry.
void MidiCarry::dropFront(int n) noexcept {
    n = std::clamp(n, 0, count_);
    if (n == 0)
        return;
    std::copy(events_.get() + n, events_.get() + count_, events_.get());
    // Both arrays shift together, so each device flag stays with its event.
    std::copy(device_.get() + n, device_.get() + count_, device_.get());
    count_ -= n;
}

bool MidiCarry::push(MidiEventCompact event, bool fromDevice) noexcept {
    if (count_ == kCapacity)
        return false;
    // A carried event plays at the next block's first sample, whatever offset it had.
    event.offset = 0;
    events_[count_] = event;
    device_[count_] = fromDevice;
    ++count_;
    return true;
}

// Compacts in place, keeping order. Only note-ons from playback with a nonzero value go; a note-on
// with value 0 stays, as does every device event.
void MidiCarry::dropPlaybackNoteOns() noexcept {
    int kept = 0;
    for (int k = 0; k < count_; ++k) {
        const MidiEventCompact& e = events_[k];
        if (!device_[k] && e.isCc == 0 && e.on != 0 && e.value != 0)
            continue;
        events_[kept] = e;
        device_[kept] = device_[k];
        ++kept;
    }
    count_ = kept;
}

} // namespace quenlar::engine
