#pragma once
// The processor catalogue that "session.getProcessorCatalog" answers.

#include <nlohmann/json.hpp>

namespace quenlar::engine {

// Any thread: an array with one object per built-in type, in catalogue order:
// {"type": name, "params": [{"name", "min", "max", "default"}, ... in table order]}.
// Built afresh on every call from the processors' own parameter tables.
nlohmann::json dspCatalogJson();

} // namespace quenlar::engine
