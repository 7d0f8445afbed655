// Real-time code: process runs on the audio thread or a mix worker; no locks, no allocation.
#include "engine/dsp/BitcrusherDsp.h"

namespace quenlar::engine {

void BitcrusherDsp::prepare(double rate, int) { storeSampleRate(rate); }

void BitcrusherDsp::reset() {}

void BitcrusherDsp::process(float* const*, int, int) {}

} // namespace quenlar::engine
