// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/ChorusDsp.h"

namespace quenlar::engine {

void ChorusDsp::prepare(double rate, int) { storeSampleRate(rate); }

void ChorusDsp::reset() {}

void ChorusDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
