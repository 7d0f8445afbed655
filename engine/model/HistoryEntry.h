#pragma once
// One entry of the undo or redo history: its label and the whole project
// document as it was. Kept by History under the core mutex.

#include <nlohmann/json.hpp>

#include <string>

namespace quenlar::engine {

struct HistoryEntry {
    std::string label;
    nlohmann::json document;
};

} // namespace quenlar::engine
