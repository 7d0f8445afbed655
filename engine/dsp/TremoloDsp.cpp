// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/TremoloDsp.h"

namespace quenlar::engine {

void TremoloDsp::prepare(double rate, int) { storeSampleRate(rate); }

void TremoloDsp::reset() {}

void TremoloDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
