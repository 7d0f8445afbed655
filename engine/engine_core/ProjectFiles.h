#pragma once
// The session as a project document and back: the document of the session as
// it is now (project files, autosave files, undo and redo entries, the
// snapshot of an open batch), the session rebuilt from a document (load,
// clear, undo, redo), the replacement under "session.load" that puts
// everything back when memory runs out, and the atomic write of a project
// file. The records' codec is the model's (engine/model/ProjectDocument.h);
// this is the glue to the engine's services: the asset cache the media loads
// through, the ids, the live processors, the transport's playhead and loop,
// and publication. Owned by the engine core; every function runs with
// coreMutex held (main thread, or the autosave pass), file output included.

#include "engine/model/Session.h"
#include "engine/model/SessionSnapshot.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace quenlar::engine {

class Assets;
class ClipShelf;
class IdGenerator;
class LiveProcessors;
class SnapshotPublisher;
class Transport;

class ProjectFiles {
public:
    using json = nlohmann::json;
    // The services it works over; all outlive it.
    ProjectFiles(Session& session, Assets& assets, IdGenerator& ids, LiveProcessors& live, Transport& transport,
                 SnapshotPublisher& publisher, ClipShelf& clips);

    ProjectFiles(const ProjectFiles&) = delete;
    ProjectFiles& operator=(const ProjectFiles&) = delete;

    // The project document of the session as it is now. Changes nothing.
    json serializeLocked() const;
    // The project as it is now as an undo entry keeps it: the clips are the
    // shelf's copies without audio (refreshed first), the rest is copied and
    // its take lanes' clips let go of their audio too. An entry so holds no
    // audio at all; restoreSnapshotLocked loads it again.
    SessionSnapshot snapshotLocked();
    // Replaces every record and project field by the snapshot's, as reading
    // its project document would: what the document does not hold (arming,
    // input channels, failed loads) starts at its defaults, clips load their
    // media again through the cache, frozen tracks their renders, and the
    // playhead and loop become the snapshot's. A clip gets the audio of its
    // file as it was when the entry was made, or is marked missing (a warning
    // appended to warnings when given) when that audio is gone. Does not
    // publish, mark dirty or touch the history; a throw leaves the records as
    // they were.
    void restoreSnapshotLocked(const SessionSnapshot& snapshot, json* warnings);
    // Replaces every record and project field by the document's content, leniently
    // (never refuses, never throws half-way). Clips whose media cannot be loaded
    // stay, marked missing, with a warning appended to warnings when given. Does
    // not publish, mark dirty or touch the history.
    void rebuildFromDocLocked(const json& doc, json* warnings);
    // Loads a clip's media as a document is read: the asset at the session
    // rate (a stretched clip's rendered again), or the missing mark and a
    // warning appended to warnings when given. MIDI clips have none. A clip
    // that names the file its audio came from (assetFile, an undo entry's)
    // gets that audio (Assets::loadAsWas) and no other.
    void loadClipMediaLocked(ClipRecord& clip, json* warnings);
    // "session.load": the session from a loaded document, published, with
    // everything put back when memory runs out (false).
    bool replaceSessionLocked(const json& doc, json& warnings);
    // Writes the project document to path through a temporary sibling and one
    // atomic rename; false with "QNL-FILE-0003" set.
    bool writeFileLocked(const std::string& path, std::string& code, std::string& message);

private:
    // The transport's part of the document, as it is now.
    DocumentTransport documentTransport() const;
    // The asset of an audio file at the session rate, through the cache.
    std::shared_ptr<const AudioAsset> loadAsset(const std::string& path);

    Session& session;
    Assets& assets;
    IdGenerator& ids;
    LiveProcessors& live;
    Transport& transport;
    SnapshotPublisher& publisher;
    ClipShelf& clips;
};

} // namespace quenlar::engine
