/*
 * Finds the plugin processors a graph actually plays, watches them for failure, and reports the
 * plugin records left out of the graph. The constructor gathers every processor reached by track
 * instruments and inserts, bus inserts and the master chain, then keeps only those records of the
 * graph's plugin list whose processor is among them. failed() polls them between blocks,
 * refuseFailedPlugin turns a failed one into a job's refusal, leftOutPlugins lists the missing
 * records of the strips played, and mergeLeftOut joins such lists.
 */
#include "engine/offline/PluginWatch.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/IDsp.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/render/GraphSnapshot.h"

#include <set>

namespace quenlar::engine {

namespace {

void collect(const std::vector<std::shared_ptr<IDsp>>& chain, std::set<const IDsp*>& out) {
    for (const auto& dsp : chain)
        if (dsp)
            out.insert(dsp.get());
}

} // namespace

PluginWatch::PluginWatch(const GraphSnapshot& graph) : origins_(graph.plugins) {
    // Without a plugin record list watched_ stays empty, so failed() always returns null.
    if (!origins_)
        return;
    std::set<const IDsp*> played;
    for (const RenderTrack& track : graph.tracks) {
        collect(track.inserts, played);
        if (track.instrument)
            played.insert(track.instrument.get());
    }
    for (const RenderBus& bus : graph.buses)
        collect(bus.inserts, played);
    collect(graph.masterChain, played);
    // watched_ keeps the order of origins_->made, so the first failure failed() reports is the
    // first in that list, not in the graph; the pointers stay valid because origins_ holds the
    // list.
    for (const PluginOrigin& origin : origins_->made)
        if (played.count(origin.processor) != 0)
            watched_.push_back(&origin);
}

const PluginOrigin* PluginWatch::failed() const {
    for (const PluginOrigin* origin : watched_)
        if (origin->processor->failure() != nullptr)
            return origin;
    return nullptr;
}

void refuseFailedPlugin(const PluginOrigin& origin, std::string& code, std::string& message) {
    namespace msg = offline_msg;
    // A null cause only drops the trailing ": cause" part of the message.
    const char* cause = origin.processor != nullptr ? origin.processor->failure() : nullptr;
    std::string text = msg::kPluginFailedPrefix;
    if (origin.ownerKind == "master") {
        text += "master insert " + origin.insertId;
    } else {
        // A track insert reads, for example, track "Drums" (t1), insert i3 (eq), then the cause.
        text += origin.ownerKind + " \"" + origin.ownerName + "\" (" + origin.ownerId + "), ";
        text += origin.instrument ? std::string("instrument") : "insert " + origin.insertId;
    }
    text += " (" + origin.type + ")";
    if (cause != nullptr)
        text += std::string(": ") + cause;
    code = errors::kPluginFailed;
    message = text + msg::kPluginFailedSuffix;
}

nlohmann::json leftOutPlugins(const GraphSnapshot& graph, bool withMaster) {
    nlohmann::json out = nlohmann::json::array();
    if (!graph.plugins)
        return out;
    // Owners are keyed as kind/id, so a record counts only when its ownerKind and ownerId match a
    // track or bus of this graph.
    std::set<std::string> owners;
    for (const RenderTrack& track : graph.tracks)
        owners.insert("track/" + track.id);
    for (const RenderBus& bus : graph.buses)
        owners.insert("bus/" + bus.id);
    for (const PluginOrigin& origin : graph.plugins->leftOut) {
        // Master records depend on withMaster alone, since the master has no id to match.
        const bool played = origin.ownerKind == "master" ? withMaster
                                                         : owners.count(origin.ownerKind + "/" + origin.ownerId) != 0;
        if (!played)
            continue;
        nlohmann::json entry = {{"owner", origin.ownerKind},
                                {"ownerId", origin.ownerId},
                                {"insertId", origin.insertId},
                                {"instrument", origin.instrument},
                                {"type", origin.type}};
        if (origin.ownerKind != "master")
            entry["name"] = origin.ownerName;
        out.push_back(std::move(entry));
    }
    return out;
}

void mergeLeftOut(nlohmann::json& into, const nlohmann::json& more) {
    for (const nlohmann::json& entry : more) {
        // Entries match on owner, ownerId, insertId and instrument; type and name are ignored.
        // Because `into` grows as entries are pushed, a duplicate within `more` itself is also
        // added only once.
        bool held = false;
        for (const nlohmann::json& have : into)
            held = held || (have["owner"] == entry["owner"] && have["ownerId"] == entry["ownerId"] &&
                            have["insertId"] == entry["insertId"] && have["instrument"] == entry["instrument"]);
        if (!held)
            into.push_back(entry);
    }
}

} // namespace quenlar::engine
