#pragma once
// The project document as a whole: every record and project field of a
// session, and the transport's playhead and loop. Project files, autosave
// files, undo and redo entries and the snapshot of an open batch are this
// document. Written and read here from the record codecs (SessionJson.h);
// the file format's schema version is the caller's. Plain data: the reader
// loads no media and touches no engine state, so the owner decides when the
// result replaces its session.

#include "engine/model/Session.h"
#include "engine/model/SessionJson.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace quenlar::engine {

// The loop as a document stores it, and as a load applies it.
struct DocumentLoop {
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    bool enabled = false;
};

// The transport's part of a document. A document without a transport object
// (or without its loop object) leaves the engine's as they are.
struct DocumentTransport {
    std::int64_t positionSamples = 0;
    std::optional<DocumentLoop> loop;
};

// A document read back: the session it describes (armed flags, input channels
// and clip assets at their defaults) and its transport part, if any.
struct ProjectDocument {
    Session session;
    std::optional<DocumentTransport> transport;
};

// Every key is written every time; a missing loop is written as the default one.
nlohmann::json projectDocumentJson(const Session& session, const DocumentTransport& transport);

// Reads leniently (never refuses, never throws on odd input; see
// SessionJson.h): a value that is no object reads as an empty document. The
// playhead and loop start are held at 0 or later, a loop end before its start
// moves to the start, and a loop is enabled only when it has a length. Ids are
// drawn in this order: the project id, then markers, master inserts, buses
// (each with its inserts), automation lanes and tracks (each with its inserts,
// its clips and then its parked lanes' clips; a clip before its controller
// events and notes), each list in document order; clips reach clipRead in the
// same order. A record whose id an earlier record of its kind already has
// gets a new id, with a warning (DocumentIdClaims.h): a clip, a note or a
// controller event as its clip is read, the other records after the whole read.
ProjectDocument readProjectDocument(const nlohmann::json& doc, const DocumentHooks& hooks);

} // namespace quenlar::engine
