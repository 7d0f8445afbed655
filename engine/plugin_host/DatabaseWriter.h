#pragma once
// Writes the plugin database file for PluginHost, always through
// PluginDatabaseFile (read, change, replace under the lock the engines
// share): at once for a scan, whose answer comes after the file is written,
// or on a thread of its own for a load that taught the host something (the
// load never waits for the file). Changes are made in the order they were
// handed over. A write another engine kept locked can be tried again on the
// thread, every kRetryMs, until it lands or the writer stops. Stopping gives
// up at once on a lock another engine holds, logged. Any thread.

#include "engine/plugin_host/PluginDatabaseFile.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenlar::engine {

class DatabaseWriter {
public:
    static constexpr int kRetryMs = 1000;

    DatabaseWriter() = default;
    ~DatabaseWriter() { stop(); }
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    // Makes the changes still waiting, then `change`, to the file at `path`
    // now, waiting up to `waitMs` for the lock; how the last write went.
    PluginDatabaseFile::Written writeNow(const std::string& path, const PluginDatabaseFile::Change& change,
                                         int waitMs = PluginDatabaseFile::kLockWaitMs);
    // Has the thread make the change, after those handed over before it.
    void writeLater(std::string path, PluginDatabaseFile::Change change);
    // Has the thread call `attempt` every kRetryMs (with none of the writer's
    // locks held) until it is replaced; an empty one ends the retries.
    void retryLater(std::function<void()> attempt);
    // Makes the changes still waiting (giving up on a lock another engine
    // holds, logged) and ends the thread; no retry runs after it. Idempotent.
    void stop();

private:
    using Waiting = std::vector<std::pair<std::string, PluginDatabaseFile::Change>>;
    void run();
    void startThreadLocked();
    // Makes each waiting change, those for one path in one update.
    PluginDatabaseFile::Written write(Waiting& changes, int waitMs);

    std::mutex slotMutex;
    std::condition_variable wake;
    Waiting waiting;
    std::function<void()> retry;
    std::atomic<bool> stopping{false};
    // Held while changes are made: changes taken from the slot land before later ones.
    std::mutex fileMutex;
    std::thread thread; // started by the first writeLater or retryLater
};

} // namespace quenlar::engine
