// The built-in processors as the front end sees them: their catalogue.

#include "engine/dsp/DspCatalog.h"
#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {

// Main thread. Reads no session state, so it takes no lock; the catalogue is
// built afresh from the processors' own parameter tables and cannot fail.
json EngineCore::getProcessorCatalog() { return dspCatalogJson(); }

} // namespace quenlar::engine
