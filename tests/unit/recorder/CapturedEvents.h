#pragma once
// Captured MIDI input events for the recorder tests, as the MIDI input appends them.
#include "engine/model/CapturedMidiEvent.h"

#include <cstdint>

namespace recorder_test {

using quenlar::engine::CapturedMidiEvent;

inline CapturedMidiEvent on(std::int64_t at, int pitch, int velocity = 100) {
    return {at, true, pitch, velocity, false};
}
inline CapturedMidiEvent off(std::int64_t at, int pitch) { return {at, false, pitch, 0, false}; }
inline CapturedMidiEvent cc(std::int64_t at, int number, int value) { return {at, true, number, value, true}; }

} // namespace recorder_test
