// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/BassSynthDsp.h"

namespace quenlar::engine {

void BassSynthDsp::prepare(double rate, int) { storeSampleRate(rate); }

void BassSynthDsp::reset() {}

void BassSynthDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
