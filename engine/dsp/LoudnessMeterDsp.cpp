// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/LoudnessMeterDsp.h"

namespace quenlar::engine {

void LoudnessMeterDsp::prepare(double rate, int) { storeSampleRate(rate); }

void LoudnessMeterDsp::reset() {}

void LoudnessMeterDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
