// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/DelayDsp.h"

namespace quenlar::engine {

void DelayDsp::prepare(double rate, int) { storeSampleRate(rate); }

void DelayDsp::reset() {}

void DelayDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
