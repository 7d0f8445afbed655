#pragma once
// Control side (the snapshot builder); no allocation.

#include "engine/render/TimedMidiEvent.h"

#include <vector>

namespace quenlar::engine {

// An instrument takes at most kMaxMidiEventsPerCall events at one sample.
// `events` (in playback order) keep their order, and every event beyond that
// many at one sample moves to the next sample, ahead of that sample's own
// events, and so on: the positions at which every job, every start and the
// note chase play them, so no block boundary drops or moves one.
void spreadCrowdedSamples(std::vector<TimedMidiEvent>& events) noexcept;

} // namespace quenlar::engine
