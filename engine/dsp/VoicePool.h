#pragma once
// Voice allocation shared by the polyphonic instruments. Real-time safe: a fixed array.

#include <algorithm>
#include <array>
#include <cstdint>

namespace quenlar::engine {

// Which voice plays which note. Each note-on takes the lowest-numbered free
// voice, or steals the oldest note-on (lowest-numbered on a tie). The instrument
// keeps its per-voice sound state in its own array, indexed the same way.
// Used only by the instrument's processing thread (and its reset/prepare).
template <int N>
class VoicePool {
public:
    struct Slot {
        bool active = false;
        bool releasing = false;
        int note = 0;
        std::uint64_t serial = 0;
    };

    static constexpr int size = N;

    // Starts a note: returns the voice taken, marked active and not releasing.
    int noteOn(int note) {
        const std::uint64_t serial = ++serialCounter;
        int chosen = -1;
        for (int i = 0; i < N; ++i) {
            if (!slots[i].active) {
                chosen = i;
                break;
            }
        }
        if (chosen < 0) {
            chosen = 0;
            for (int i = 1; i < N; ++i)
                if (slots[i].serial < slots[chosen].serial)
                    chosen = i;
        }
        slots[chosen] = Slot{true, false, note, serial};
        return chosen;
    }

    // Releases every active voice of the note that is not releasing yet.
    void noteOff(int note) {
        for (Slot& s : slots)
            if (s.active && !s.releasing && s.note == note)
                s.releasing = true;
    }

    void releaseAll() {
        for (Slot& s : slots)
            if (s.active)
                s.releasing = true;
    }

    // Silences every voice at once (reset). The serial counter runs on.
    void clear() {
        for (Slot& s : slots)
            s = Slot{};
    }

    Slot& operator[](int i) { return slots[i]; }
    const Slot& operator[](int i) const { return slots[i]; }

private:
    std::array<Slot, N> slots{};
    std::uint64_t serialCounter = 0; // never reset during the processor's life
};

// One sample of a linear attack to 1 and, once released, an exponential
// release. Returns false, and frees the voice, when the release has died away.
template <typename Slot>
inline bool stepAttackRelease(Slot& slot, float& envelope, float attackStep, float releaseFactor) {
    if (slot.releasing) {
        envelope *= releaseFactor;
        if (envelope < 1e-4f) {
            slot.active = false;
            return false;
        }
    } else if (envelope < 1.0f) {
        envelope = std::min(envelope + attackStep, 1.0f);
    }
    return true;
}

} // namespace quenlar::engine
