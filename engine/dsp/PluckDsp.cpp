// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/PluckDsp.h"

namespace quenlar::engine {

void PluckDsp::prepare(double rate, int) { storeSampleRate(rate); }

void PluckDsp::reset() {}

void PluckDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
