#pragma once
// Session records built in one line for the graph-building and publication tests.
#include "engine/model/SessionRecords.h"

#include <string>
#include <utility>
#include <vector>

namespace quenlar::engine::fixtures {

// A track routed to `output` ("" = the master) with these inserts.
inline TrackRecord track(std::string id, std::string output = "", std::vector<InsertRecord> inserts = {}) {
    TrackRecord record;
    record.id = std::move(id);
    record.output = std::move(output);
    record.inserts = std::move(inserts);
    return record;
}

} // namespace quenlar::engine::fixtures
