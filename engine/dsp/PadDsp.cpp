// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/PadDsp.h"

namespace quenlar::engine {

void PadDsp::prepare(double rate, int) { storeSampleRate(rate); }

void PadDsp::reset() {}

void PadDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
