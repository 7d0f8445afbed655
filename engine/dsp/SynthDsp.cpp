// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/SynthDsp.h"

namespace quenlar::engine {

void SynthDsp::prepare(double rate, int) { storeSampleRate(rate); }

void SynthDsp::reset() {}

void SynthDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
