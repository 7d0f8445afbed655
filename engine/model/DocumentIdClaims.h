#pragma once
// Ids a project document gives twice. Every lookup by id takes the first
// record it finds, so a second record of one id could never be reached by its
// own id: the reader keeps the first record of an id as it stands and gives
// each later one a new id, with a load warning naming the new id. Ids are
// unique across the session per kind (tracks and buses together, since a send
// or an automation lane names either; clips over every track and take lane;
// inserts over every chain; automation lanes; markers), per clip for notes
// and controller events, and per track for take lanes (renamed as the reader
// reads them, to the next lane number free in the file). Plain model code, used by the reader only.

#include "engine/model/Session.h"
#include "engine/model/SessionJson.h"

#include <set>
#include <string>

namespace quenlar::engine {

// The load warning of a record whose id `given` was taken by an earlier one of
// its kind and which is now `id`: "QNL-SESSION-0003", the message, and `key`
// naming the new id.
json repeatedIdWarning(const char* kind, const std::string& given, const std::string& id, const char* key);

class DocumentIdClaims {
public:
    explicit DocumentIdClaims(const DocumentHooks& hooks) : hooks_(hooks) {}

    // A clip as the reader keeps it, in document order: its id, and the ids of
    // its notes and controller events within it.
    void claimClip(ClipRecord& clip);
    // The other records of a document read whole, in the reader's order
    // (markers, master inserts, buses, automation lanes, tracks).
    void claimRecords(Session& session);

private:
    // Keeps `id` when `taken` does not hold it yet; otherwise replaces it by a
    // new id of `prefix` and warns, naming the record by `key` (and, for the
    // records of a clip, the clip by "clipId").
    void claim(std::set<std::string>& taken, std::string& id, const char* prefix, const char* kind, const char* key,
               const std::string* clipId = nullptr);
    void claimInserts(std::vector<InsertRecord>& chain);

    const DocumentHooks& hooks_;
    std::set<std::string> strips_;
    std::set<std::string> clips_;
    std::set<std::string> inserts_;
    std::set<std::string> lanes_;
    std::set<std::string> markers_;
};

} // namespace quenlar::engine
