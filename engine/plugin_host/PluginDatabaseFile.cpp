/*
 * Updates the database file by reading, changing and writing it, all under a SharedFileLock that
 * engine processes share. It takes the lock, reads the file within kMaxDatabaseBytes, and parses
 * it. The caller's change then edits the document, told whether a database was found, and the
 * result is written atomically. The outcome is locked when another holder kept the lock, no on any
 * other failure or a declined change, and yes when written.
 */
#include "engine/plugin_host/PluginDatabaseFile.h"

#include "bridge/JsonText.h"
#include "bridge/Log.h"
#include "engine/platform/BoundedFileRead.h"
#include "engine/platform/SharedFileLock.h"
#include "engine/plugin_host/PluginDatabase.h"

namespace quenlar::engine {

PluginDatabaseFile::Written PluginDatabaseFile::update(const Change& change, int waitMs,
                                                       const std::atomic<bool>* giveUp) const {
    // Waits up to waitMs for the lock, and gives up early when giveUp is set.
    const SharedFileLock lock(path_, waitMs, giveUp);
    if (!lock.held()) {
        // A try without waiting (a write tried again every second) is not logged each time.
        if (!lock.waited() || waitMs > 0)
            bridge::writeLogLine("engine.plugins", "error",
                             (lock.waited() ? "another engine holds the lock of the plugin database "
                                            : "could not lock the plugin database ") +
                                 bridge::sanitizeUtf8(path_) + "; it is not written now");
        return lock.waited() ? Written::locked : Written::no;
    }
    std::string text;
    json document = json::object();
    Found found = Found::unreadable;
    switch (readBoundedFile(path_, kMaxDatabaseBytes, text)) {
    case BoundedReadStatus::read: {
        bool tooDeep = false;
        json read = bridge::parseBounded(text, tooDeep);
        // Frees the file text before the parsed tree is used.
        text = std::string();
        // When the text is too deep or is not an object, `document` stays an empty object and
        // `found` stays unreadable. The change can then decide whether to overwrite the file, and
        // releaseTree frees the rejected tree.
        if (!tooDeep && read.is_object()) {
            document = std::move(read);
            found = Found::database;
        } else {
            bridge::releaseTree(read);
        }
        break;
    }
    // A missing or unreadable file, or a path naming no regular file, reads as nothing, so the
    // change starts from an empty object.
    case BoundedReadStatus::notAFile:
    case BoundedReadStatus::unreadable:
        found = Found::nothing;
        break;
    // A file over the limit is never overwritten.
    case BoundedReadStatus::tooLarge:
        bridge::writeLogLine("engine.plugins", "error",
                             "the plugin database " + bridge::sanitizeUtf8(path_) + " is too large; it is left as it is");
        return Written::no;
    }
    // A change that returns false leaves the file untouched.
    if (!change(document, found))
        return Written::no;
    // A folder, FIFO or device at the path is refused by the write and left as it was.
    return writeDatabaseFile(path_, document) ? Written::yes : Written::no;
}

} // namespace quenlar::engine
