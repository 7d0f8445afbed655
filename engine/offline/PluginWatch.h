#pragma once
// What every offline job (render, export, stems, freeze, analysis) checks about
// the plugins of the graph it plays: whether one failed while it ran, and
// which were left out when the graph was built. Main thread.

#include "engine/render/PluginOrigins.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;

// The plugin processors a graph plays (track instruments and inserts, bus and
// master inserts), each with the record it was made for.
class PluginWatch {
public:
    PluginWatch() = default;
    explicit PluginWatch(const GraphSnapshot& graph);

    // The first watched processor that stopped working, or null. Between
    // blocks, on the thread that runs the job; cheap (one flag per plugin).
    const PluginOrigin* failed() const;

private:
    std::shared_ptr<const PluginOrigins> origins_; // keeps the entries below alive
    std::vector<const PluginOrigin*> watched_;
};

// Sets the refusal of a job whose plugin failed: "QNL-PLUGIN-0004" and a
// message naming the owner, the insert or instrument, and the cause.
void refuseFailedPlugin(const PluginOrigin& origin, std::string& code, std::string& message);

// The answers' `leftOutPlugins`: the plugin records of the graph's tracks and
// buses (and, with `withMaster`, of the master) that had no processor when
// the graph was built, so the job ran without them. An empty array when none.
nlohmann::json leftOutPlugins(const GraphSnapshot& graph, bool withMaster = true);

// Adds the entries of `more` that `into` does not hold yet (by owner and insert).
void mergeLeftOut(nlohmann::json& into, const nlohmann::json& more);

} // namespace quenlar::engine
