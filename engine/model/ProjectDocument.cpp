/*
 * Turns a session and its transport into one JSON document, and reads such a document back into a
 * fresh session. The writer builds each record list through the record codecs. The reader wraps
 * the caller's hooks so that each clip's id is claimed as the clip is read. It reads the lists in
 * a fixed order, which fixes the order of id draws, then trims inserts to the session budget and
 * settles duplicate ids of the other records. It reads the transport last.
 */
#include "engine/model/ProjectDocument.h"

#include "engine/model/DocumentIdClaims.h"
#include "engine/model/LenientJson.h"
#include "engine/model/SessionJson.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

using namespace lenient;

std::optional<DocumentTransport> readTransport(const json& doc) {
    const json* transport = findMember(doc, "transport");
    if (transport == nullptr || !transport->is_object())
        return std::nullopt;
    DocumentTransport out;
    out.positionSamples = std::max<std::int64_t>(readInt64(*transport, "positionSamples", 0), 0);
    if (const json* loop = findMember(*transport, "loop"); loop != nullptr && loop->is_object()) {
        const std::int64_t start = readInt64(*loop, "startSample", 0);
        const std::int64_t end = readInt64(*loop, "endSample", 0);
        const bool enabled = readBool(*loop, "enabled", false);
        // A loop end at or before its start collapses onto the start and disables the loop: start
        // 100, end 50, enabled true reads as {100, 100, false}.
        out.loop = DocumentLoop{std::max<std::int64_t>(start, 0), end > start ? end : start, end > start && enabled};
    }
    return out;
}

// Keeps the first kMaxInsertsPerSession inserts of the session in reading
// order (the master's, the buses', the tracks'); later ones are dropped.
void keepInsertBudget(Session& s) {
    // The budget is shared across chains in reading order. For example, with 5 left, a master
    // chain of 3 leaves 2, a bus chain of 4 is cut to 2, and every later chain is emptied.
    std::size_t left = kMaxInsertsPerSession;
    const auto keep = [&left](std::vector<InsertRecord>& chain) {
        if (chain.size() > left)
            chain.resize(left);
        left -= chain.size();
    };
    keep(s.masterInserts);
    for (BusRecord& bus : s.buses)
        keep(bus.inserts);
    for (TrackRecord& track : s.tracks)
        keep(track.inserts);
}

} // namespace

json projectDocumentJson(const Session& session, const DocumentTransport& transport) {
    json tracks = json::array();
    for (const TrackRecord& track : session.tracks)
        tracks.push_back(trackDocumentJson(track));
    json buses = json::array();
    for (const BusRecord& bus : session.buses)
        buses.push_back(busDocumentJson(bus));
    json masterInserts = json::array();
    for (const InsertRecord& insert : session.masterInserts)
        masterInserts.push_back(insertDocumentJson(insert));

    const DocumentLoop loop = transport.loop.value_or(DocumentLoop{});
    json loopJson = json::object();
    loopJson["startSample"] = loop.startSample;
    loopJson["endSample"] = loop.endSample;
    loopJson["enabled"] = loop.enabled;
    json transportJson = json::object();
    transportJson["positionSamples"] = transport.positionSamples;
    transportJson["loop"] = std::move(loopJson);

    json doc = json::object();
    // Keys set after this call replace any key of the same name that it wrote.
    writeProjectFields(session, doc);
    doc["transport"] = std::move(transportJson);
    doc["tracks"] = std::move(tracks);
    doc["buses"] = std::move(buses);
    doc["automationLanes"] = automationLanesJson(session);
    doc["masterGain"] = static_cast<double>(session.masterGain);
    doc["markers"] = markersJson(session);
    doc["masterInserts"] = std::move(masterInserts);
    doc["outputPaths"] = outputPathsJson(session);
    doc["inputPaths"] = inputPathsJson(session);
    return doc;
}

ProjectDocument readProjectDocument(const json& doc, const DocumentHooks& given) {
    // A clip's id is made unique as it is read, before the owner's step (its
    // media warnings name the id the clip keeps); the other records once all
    // are read.
    DocumentIdClaims claims(given);
    // The hooks are copied so the claim runs before the caller's own clipRead, which therefore
    // sees the id the clip keeps.
    DocumentHooks hooks = given;
    hooks.clipRead = [&](ClipRecord& clip) {
        claims.claimClip(clip);
        if (given.clipRead)
            given.clipRead(clip);
    };
    const json empty = json::object();
    // A document that is not an object reads as an empty one, so every field takes its fallback.
    const json& d = doc.is_object() ? doc : empty;
    ProjectDocument out;
    Session& s = out.session;
    readProjectFields(d, hooks, s);
    s.masterGain = clampedGain(readFloat(d, "masterGain", 1.0f));
    readEach(findMember(d, "markers"), s.markers,
             [&](const json& e, MarkerRecord& marker) { return readMarkerDocument(e, hooks, marker); });
    s.outputPaths = readOutputPaths(findMember(d, "outputPaths"));
    s.inputPaths = readInputPaths(findMember(d, "inputPaths"));
    readInsertChain(findMember(d, "masterInserts"), hooks, s.masterInserts);
    // Buses beyond the limit are dropped unread (they draw no ids).
    readEach(findMember(d, "buses"), s.buses, [&](const json& e, BusRecord& bus) {
        // The size counts only accepted buses, because a rejected read adds no record, so a bus
        // that fails to read does not use up the limit.
        return s.buses.size() < kMaxBuses && readBusDocument(e, hooks, bus);
    });
    readEach(findMember(d, "automationLanes"), s.automationLanes,
             [&](const json& e, LaneRecord& lane) { return readLaneDocument(e, hooks, lane); });
    readEach(findMember(d, "tracks"), s.tracks,
             [&](const json& e, TrackRecord& track) { return readTrackDocument(e, hooks, track); });
    // Trimming happens after every chain is read, so dropped inserts were still read.
    keepInsertBudget(s);
    // Runs on the trimmed session, so inserts dropped by the budget take no part in the duplicate
    // check.
    claims.claimRecords(s);
    // This is nullopt when the document has no transport object.
    out.transport = readTransport(d);
    return out;
}

} // namespace quenlar::engine
