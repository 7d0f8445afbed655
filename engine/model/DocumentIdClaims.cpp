/*
 * Gives repeated project ids new ones. Each session-wide kind keeps its own set inside the
 * instance, so `claimClip` and `claimRecords` calls on one instance check against the same ids.
 * Notes and controller events get fresh sets per clip. `claim` either records a first id or
 * replaces a repeat through `hooks_.newId`, reporting it through `hooks_.warn` with a
 * `repeatedIdWarning`.
 */
#include "engine/model/DocumentIdClaims.h"

#include "bridge/ErrorCodes.h"

namespace quenlar::engine {

json repeatedIdWarning(const char* kind, const std::string& given, const std::string& id, const char* key) {
    json warning = json::object();
    // The code is `errors::kCorruptProject`.
    warning["code"] = errors::kCorruptProject;
    warning["message"] =
        std::string(kind) + " id " + given + " appears more than once in the file; the later one is now " + id + ".";
    warning[key] = id;
    return warning;
}

void DocumentIdClaims::claim(std::set<std::string>& taken, std::string& id, const char* prefix, const char* kind,
                             const char* key, const std::string* clipId) {
    // `insert` reports false when the id is already taken, and only then is the record renamed.
    if (taken.insert(id).second)
        return;
    // The given id is copied before it is overwritten, so the message can still name it.
    const std::string given = id;
    // Ids carry random bits, so a new one is taken by no record of the document.
    id = hooks_.newId(prefix);
    // The new id is claimed too, so a later record cannot take it again.
    taken.insert(id);
    // Without a warn hook the id is still replaced, just silently.
    if (!hooks_.warn)
        return;
    json warning = repeatedIdWarning(kind, given, id, key);
    if (clipId != nullptr)
        warning["clipId"] = *clipId;
    hooks_.warn(std::move(warning));
}

void DocumentIdClaims::claimClip(ClipRecord& clip) {
    // The clip is claimed before its notes, so note warnings name the clip's final id.
    claim(clips_, clip.id, "clip", "Clip", "clipId");
    std::set<std::string> notes;
    for (NoteRecord& note : clip.notes)
        claim(notes, note.id, "note", "Note", "noteId", &clip.id);
    std::set<std::string> ccs;
    for (CcRecord& cc : clip.ccs)
        claim(ccs, cc.id, "cc", "Controller event", "ccId", &clip.id);
}

void DocumentIdClaims::claimInserts(std::vector<InsertRecord>& chain) {
    for (InsertRecord& insert : chain)
        claim(inserts_, insert.id, "insert", "Insert", "insertId");
}

void DocumentIdClaims::claimRecords(Session& session) {
    for (MarkerRecord& marker : session.markers)
        claim(markers_, marker.id, "marker", "Marker", "markerId");
    claimInserts(session.masterInserts);
    for (BusRecord& bus : session.buses) {
        // Buses and tracks share `strips_`, and buses are claimed first. A track repeating a bus
        // id is therefore renamed, and the bus keeps it.
        claim(strips_, bus.id, "bus", "Bus", "busId");
        claimInserts(bus.inserts);
    }
    for (LaneRecord& lane : session.automationLanes)
        claim(lanes_, lane.id, "lane", "Automation lane", "laneId");
    for (TrackRecord& track : session.tracks) {
        claim(strips_, track.id, "track", "Track", "trackId");
        claimInserts(track.inserts);
    }
}

} // namespace quenlar::engine
