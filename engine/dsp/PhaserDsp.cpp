// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/PhaserDsp.h"

namespace quenlar::engine {

void PhaserDsp::prepare(double rate, int) { storeSampleRate(rate); }

void PhaserDsp::reset() {}

void PhaserDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
