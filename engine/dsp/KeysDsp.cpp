// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/KeysDsp.h"

namespace quenlar::engine {

void KeysDsp::prepare(double rate, int) { storeSampleRate(rate); }

void KeysDsp::reset() {}

void KeysDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
