/*
 * Keeps the shelf in step with the session and hands out each clip's state text and audio-free
 * copy, both made on first request and cached in the entry. refreshLocked must have run for the
 * current session before the two getters, which index shelf[track][clip] directly, so their
 * indices must be those of the last refresh.
 */
#include "engine/engine_core/ClipShelf.h"

#include "bridge/JsonText.h"
#include "engine/model/Session.h"
#include "engine/model/SessionJson.h"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace quenlar::engine {

void ClipShelf::refreshLocked(const Session& session) {
    // Most clips keep their place between refreshes; the index by id is made
    // only once one has moved.
    std::unordered_map<std::string_view, Entry*> byId;
    bool indexed = false;
    // Tries the clip's old slot first; only the first miss builds the id index over the old shelf.
    // Example: a clip inserted at the front of track 0 makes its first shifted neighbour miss,
    // which builds the index, and every later lookup in that refresh goes through the map.
    const auto keptFor = [&](std::size_t t, std::size_t c, const std::string& id) -> Entry* {
        if (t < shelf.size() && c < shelf[t].size() && shelf[t][c].record && shelf[t][c].record->id == id)
            return &shelf[t][c];
        if (!indexed) {
            for (std::vector<Entry>& track : shelf)
                for (Entry& entry : track)
                    if (entry.record)
                        byId.emplace(entry.record->id, &entry);
            indexed = true;
        }
        const auto it = byId.find(id);
        // An entry already moved into `next` has a null record, so a second clip with the same id
        // gets a fresh copy instead of taking the moved one.
        return it != byId.end() && it->second->record ? it->second : nullptr;
    };

    std::vector<std::vector<Entry>> next(session.tracks.size());
    for (std::size_t t = 0; t < session.tracks.size(); ++t) {
        const std::vector<ClipRecord>& clips = session.tracks[t].clips;
        next[t].reserve(clips.size());
        for (std::size_t c = 0; c < clips.size(); ++c) {
            Entry* kept = keptFor(t, c, clips[c].id);
            // Reused only when equal in content; the move carries the entry's cached text and kept
            // copy along.
            if (kept != nullptr && *kept->record == clips[c])
                next[t].push_back(std::move(*kept)); // the record stays where the index points
            else
                next[t].push_back(Entry{std::make_shared<const ClipRecord>(clips[c]), {}, false});
        }
    }
    // Old entries whose clips left the session are dropped here, and with them their copies.
    shelf = std::move(next);
}

const std::string& ClipShelf::stateTextLocked(std::size_t track, std::size_t clip) {
    Entry& entry = shelf[track][clip];
    if (!entry.hasText) {
        entry.stateText = bridge::dumpCompact(clipStateJson(*entry.record));
        entry.hasText = true;
    }
    return entry.stateText;
}

const std::shared_ptr<const ClipRecord>& ClipShelf::keptLocked(std::size_t track, std::size_t clip) {
    Entry& entry = shelf[track][clip];
    // Only a clip with an asset needs a separate audio-free copy; one without shares its record.
    if (!entry.kept) {
        if (entry.record->asset) {
            auto copy = std::make_shared<ClipRecord>(*entry.record);
            copy->dropAudio();
            entry.kept = std::move(copy);
        } else {
            entry.kept = entry.record; // nothing to let go of
        }
    }
    return entry.kept;
}

} // namespace quenlar::engine
