// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/LatencyDsp.h"

namespace quenlar::engine {

void LatencyDsp::prepare(double rate, int) { storeSampleRate(rate); }

void LatencyDsp::reset() {}

void LatencyDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
