// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/DrumKitDsp.h"

namespace quenlar::engine {

void DrumKitDsp::prepare(double rate, int) { storeSampleRate(rate); }

void DrumKitDsp::reset() {}

void DrumKitDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
