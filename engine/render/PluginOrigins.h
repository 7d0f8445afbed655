#pragma once
// Where the plugin processors of an offline graph come from, so that a job can
// name the insert or instrument whose plugin failed, and the plugins it left out.

#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

class IDsp;

// One plugin record of an offline build.
struct PluginOrigin {
    std::string ownerKind; // "track", "bus" or "master"
    std::string ownerId;
    std::string ownerName; // empty for the master
    std::string insertId;  // the insert's record id; the track's id for an instrument
    bool instrument = false;
    std::string type;                 // "plugin:<identifier>"
    const IDsp* processor = nullptr;  // null for a record left out of the graph
};

// Built once by an offline graph build and shared, never changed, by the
// graphs made from it (stems, scoped and chain-only graphs).
struct PluginOrigins {
    std::vector<PluginOrigin> made;    // records whose processor is in the graph
    std::vector<PluginOrigin> leftOut; // records the build had no processor for
};

} // namespace quenlar::engine
