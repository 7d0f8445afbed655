#pragma once
// The one way every engine writes the plugin database file: under the lock
// the engines share (SharedFileLock beside the file), the file is read as it
// is now, the writer's change is made to what it holds, and the result
// replaces the file (a temporary sibling, then one rename). No engine writes
// the copy it read earlier over what another engine wrote since: a scan
// merges, a load adds only what it learnt. Readers need no lock: they see
// the old file or the whole new one. Any thread.

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>

namespace quenlar::engine {

class PluginDatabaseFile {
public:
    // What the file held when the writer's change was made.
    enum class Found {
        nothing,    // no file yet (the document is an empty object)
        database,   // a database (the document is what it holds)
        unreadable, // a file that is no JSON object, too deep or too large (an empty object)
    };
    // Changes the document; false leaves the file as it is.
    using Change = std::function<bool(nlohmann::json& document, Found found)>;

    // How long a writer waits for another engine's write to end (a write
    // takes milliseconds; an engine held stopped keeps its lock).
    static constexpr int kLockWaitMs = 10'000;

    explicit PluginDatabaseFile(std::string path) : path_(std::move(path)) {}

    enum class Written {
        yes,
        no,     // the change made nothing, or the file could not be read or written
        locked, // another engine held the lock for the whole wait
    };
    // Reads, changes and replaces the file under the shared lock, waiting up
    // to `waitMs` for it (less once `giveUp` turns true). A lock not had in
    // time, a file over the database limit or something other than a regular
    // file at the path, and a failed write are logged ("engine.plugins") and
    // leave the file as it was.
    Written update(const Change& change, int waitMs = kLockWaitMs, const std::atomic<bool>* giveUp = nullptr) const;

private:
    std::string path_;
};

} // namespace quenlar::engine
