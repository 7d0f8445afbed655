// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/ReverbDsp.h"

namespace quenlar::engine {

void ReverbDsp::prepare(double rate, int) { storeSampleRate(rate); }

void ReverbDsp::reset() {}

void ReverbDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
