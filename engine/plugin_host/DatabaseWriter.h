#pragma once
// Writes the plugin database file for PluginHost, always through
// PluginDatabaseFile (read, change, replace under the lock the engines
// share): at once for a scan, whose answer comes after the file is written,
// or on a thread of its own for a load that taught the host something (the
// load never waits for the file). Changes are made in the order they were
// handed over. Any thread.

#include "engine/plugin_host/PluginDatabaseFile.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenlar::engine {

class DatabaseWriter {
public:
    DatabaseWriter() = default;
    // Makes the changes still waiting, then ends the thread.
    ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    // Makes the changes still waiting, then `change`, to the file at `path`
    // now; true when the last write succeeded.
    bool writeNow(const std::string& path, const PluginDatabaseFile::Change& change);
    // Has the thread make the change, after those handed over before it.
    void writeLater(std::string path, PluginDatabaseFile::Change change);

private:
    using Waiting = std::vector<std::pair<std::string, PluginDatabaseFile::Change>>;
    void run();
    // Makes each waiting change, those for one path in one update.
    static bool write(Waiting& changes);

    std::mutex slotMutex;
    std::condition_variable wake;
    Waiting waiting;
    bool stopping = false;
    // Held while changes are made: changes taken from the slot land before later ones.
    std::mutex fileMutex;
    std::thread thread; // started by the first writeLater
};

} // namespace quenlar::engine
