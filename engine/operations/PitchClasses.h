#pragma once
// Names of the twelve pitch classes, as note transforms read a scale's root
// and key detection reports a tonic.

namespace quenlar::engine {

// Pitch-class names by pitch class (MIDI note mod 12), 0 = C.
inline constexpr const char* kPitchClassNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

} // namespace quenlar::engine
