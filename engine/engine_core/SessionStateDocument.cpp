/*
 * Builds the session-state document as a JSON value, or writes it straight as compact text,
 * joining the records' codec output with live processor state and the change count. buildLocked
 * puts the tracks and their clips on top of restStateLocked. writeLocked merges a reply into the
 * rest and, unless the reply replaces the tracks, writes the tracks' text itself, taking each
 * clip's text from the shelf after refreshing it. writeObjectWith places that text where a dump's
 * sorted key order would, so both paths give the same bytes.
 */
#include "engine/engine_core/SessionStateDocument.h"

#include "bridge/JsonText.h"
#include "engine/engine_core/ChangeCount.h"
#include "engine/engine_core/ClipShelf.h"
#include "engine/engine_core/LiveProcessors.h"
#include "engine/model/Session.h"
#include "engine/model/SessionJson.h"
#include "engine/plugin_host/PluginHostMessages.h"

namespace quenlar::engine {

using json = nlohmann::json;

namespace {

// Both paths use these names, so clips and tracks sit under the same keys in the value and in the
// text.
constexpr const char* kClipsKey = "clips";
constexpr const char* kTracksKey = "tracks";

// Writes the members of `object` in its (sorted) order as dumpCompact would,
// with one more member `key` whose value text `writeValue` appends, at its
// sorted place. `object` must not hold `key`.
template <class WriteValue>
void writeObjectWith(std::string& out, const json& object, const std::string& key, WriteValue writeValue) {
    out += '{';
    bool first = true;
    // Whether the extra key has been written yet; when every existing key sorts before it, the
    // tail after the loop writes it last.
    bool written = false;
    const auto member = [&](const std::string& name) {
        if (!first)
            out += ',';
        first = false;
        // The name goes through the dump, so its quoting and escaping match the other members'.
        out += bridge::dumpCompact(json(name));
        out += ':';
    };
    for (auto it = object.begin(); it != object.end(); ++it) {
        // std::string's byte comparison gives the same order as the json object's keys. For
        // example, with keys "armed" and "inserts" and key "clips", the output order is armed,
        // clips, inserts.
        if (!written && key < it.key()) {
            member(key);
            writeValue();
            written = true;
        }
        member(it.key());
        out += bridge::dumpCompact(it.value());
    }
    if (!written) {
        member(key);
        writeValue();
    }
    out += '}';
}

} // namespace

json SessionStateDocument::chainStateLocked(const std::vector<InsertRecord>& chain, InsertChain kind) const {
    json out = json::array();
    for (const InsertRecord& insert : chain) {
        InsertLiveState state;
        state.loading = live.loading(insert.id);
        state.missing = live.insertMissing(insert);
        // Bus inserts always report zero latency here; track and master chains ask the live
        // processors.
        state.latencySamples = kind == InsertChain::bus ? 0 : live.latency(insert.id);
        json shown = insertStateJson(insert, state, kind);
        // A plugin's settings as its record gives them, every one the plugin has.
        if (insert.type.starts_with("plugin:"))
            shown["params"] = live.settings(insert);
        // Only track chains get this message, and only when the record is not marked missing
        // itself, so a record's own load error is never overwritten.
        if (state.missing && !insert.missing && kind == InsertChain::track)
            shown["loadError"] = plugin_host_msg::kHostEnded; // its host ended
        out.push_back(std::move(shown));
    }
    return out;
}

json SessionStateDocument::trackStateLocked(const TrackRecord& track) const {
    std::string activeLaneId;
    // takeLanesStateJson fills activeLaneId as it builds the lanes, so the id is ready when it is
    // stored below.
    json lanesJson = takeLanesStateJson(track, activeLaneId);

    const std::string instrumentKey = track.id + ":instrument";
    json t = trackCommonJson(track);
    t["instrumentLoading"] = live.loading(instrumentKey);
    t["instrumentMissing"] = live.instrumentFailed(instrumentKey) || live.hostedEnded(instrumentKey);
    t["instrumentLoadError"] = live.instrumentLoadError(instrumentKey);
    t["inserts"] = chainStateLocked(track.inserts, InsertChain::track);
    t["armed"] = track.armed;
    t["inputChannel"] = track.inputChannel;
    t["takeLanes"] = std::move(lanesJson);
    t["activeTakeLaneId"] = activeLaneId;
    t["pathLatencySamples"] = live.pathLatency(track);
    return t;
}

json SessionStateDocument::restStateLocked() const {
    json busesJson = json::array();
    for (const BusRecord& bus : session.buses) {
        json b = busCommonJson(bus);
        b["inserts"] = chainStateLocked(bus.inserts, InsertChain::bus);
        busesJson.push_back(std::move(b));
    }

    json metadata = json::object();
    metadata["schemaVersion"] = 24;
    writeProjectFields(session, metadata);
    metadata["dirty"] = changes.dirty;

    json state = json::object();
    state["buses"] = std::move(busesJson);
    state["automationLanes"] = automationLanesJson(session);
    state["masterGain"] = static_cast<double>(session.masterGain);
    state["markers"] = markersJson(session);
    state["masterInserts"] = chainStateLocked(session.masterInserts, InsertChain::master);
    state["outputPaths"] = outputPathsJson(session);
    state["inputPaths"] = inputPathsJson(session);
    state["revision"] = changes.current();
    state["metadata"] = std::move(metadata);
    return state;
}

json SessionStateDocument::buildLocked() const {
    json tracksJson = json::array();
    for (const TrackRecord& track : session.tracks) {
        json clipsJson = json::array();
        for (const ClipRecord& clip : track.clips)
            clipsJson.push_back(clipStateJson(clip));
        json t = trackStateLocked(track);
        t[kClipsKey] = std::move(clipsJson);
        tracksJson.push_back(std::move(t));
    }
    json state = restStateLocked();
    state[kTracksKey] = std::move(tracksJson);
    return state;
}

std::string SessionStateDocument::writeLocked(const json& reply) {
    json state = restStateLocked();
    // update replaces whole top-level members, so a reply key overrides the entire value under
    // that key.
    state.update(reply);
    // Reply keys win over the state's; one that replaces the tracks leaves
    // nothing to write from the shelf.
    if (state.contains(kTracksKey)) {
        // This path builds the whole value afresh and dumps it; the shelf's clip text is not used.
        json whole = buildLocked();
        whole.update(reply);
        return bridge::dumpCompact(whole);
    }

    // The refresh comes first, so every clip text the shelf hands out below matches the session's
    // current clips.
    clips.refreshLocked(session);
    std::string out;
    // Reserving the previous size plus a margin usually avoids regrowth while the text is
    // appended.
    out.reserve(lastSize + 4096);
    const auto writeTracks = [&] {
        out += '[';
        for (std::size_t t = 0; t < session.tracks.size(); ++t) {
            if (t > 0)
                out += ',';
            // Each track's members are written with its clip texts placed at the sorted position
            // of the clips key, joined by commas inside brackets.
            writeObjectWith(out, trackStateLocked(session.tracks[t]), kClipsKey, [&] {
                out += '[';
                for (std::size_t c = 0; c < session.tracks[t].clips.size(); ++c) {
                    if (c > 0)
                        out += ',';
                    out += clips.stateTextLocked(t, c);
                }
                out += ']';
            });
        }
        out += ']';
    };
    writeObjectWith(out, state, kTracksKey, writeTracks);
    // Kept for the next call's reserve.
    lastSize = out.size();
    return out;
}

} // namespace quenlar::engine
