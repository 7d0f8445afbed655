// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/SaturatorDsp.h"

namespace quenlar::engine {

void SaturatorDsp::prepare(double rate, int) { storeSampleRate(rate); }

void SaturatorDsp::reset() {}

void SaturatorDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
