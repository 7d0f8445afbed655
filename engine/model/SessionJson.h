#pragma once
// The one JSON codec of the session's records: for each record kind its
// project-document form and its session-state form side by side, so no record
// is turned into JSON in two places. The document holds what a project file
// keeps; the state adds what only the running session knows, which the owner
// of the live bookkeeping fills in (processor latency, loading flags).
// Single-precision fields are widened to double, so they read back as the same float.

#include "engine/model/Session.h"

#include <nlohmann/json.hpp>

namespace quenlar::engine {

using json = nlohmann::json;

// Sends: one form for both.
json sendsJson(const std::vector<SendRecord>& sends);

// Clips: the document form with notes and controller events; the state adds missingAsset.
json clipDocumentJson(const ClipRecord& clip);
json clipStateJson(const ClipRecord& clip);

// Inserts: the document form; the state's keys common to every chain (the owner
// adds keySource, missing, latency where the chain reports them).
json insertDocumentJson(const InsertRecord& insert);
json insertStateJson(const InsertRecord& insert, bool loading);

// Tracks and buses: the fields both forms write; each form adds its own.
json trackCommonJson(const TrackRecord& track);
json trackDocumentJson(const TrackRecord& track);
json busCommonJson(const BusRecord& bus);
json busDocumentJson(const BusRecord& bus);

// Session arrays written alike by both forms.
json tempoMapJson(const Session& session);
json automationLanesJson(const Session& session);
json markersJson(const Session& session);
json outputPathsJson(const Session& session);
json inputPathsJson(const Session& session);

// The project fields (id, name, tempo, signature, video, timecode, metadata) into `out`.
void writeProjectFields(const Session& session, json& out);

} // namespace quenlar::engine
