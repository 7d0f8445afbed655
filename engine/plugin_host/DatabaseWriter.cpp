/*
 * Queues database changes from any thread and writes them on one background thread, grouped by
 * file, while stop() and writeNow() write on the calling thread. slotMutex guards the waiting
 * list, the retry and stopping; fileMutex orders whole writes and is always taken before slotMutex
 * where both are held. The thread starts with the first queued change or retry and sleeps on wake
 * until changes wait or a stop is asked; with a retry set it also wakes every kRetryMs and runs
 * the retry after writing.
 */
#include "engine/plugin_host/DatabaseWriter.h"

#include "bridge/Log.h"

#include <chrono>

namespace quenlar::engine {

void DatabaseWriter::stop() {
    {
        const std::lock_guard lock(slotMutex);
        // Set under slotMutex so the thread's wait predicate sees it; the thread then returns
        // without writing and leaves what waits to this method.
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    // Taking fileMutex first waits out any writeNow still writing.
    const std::lock_guard file(fileMutex);
    Waiting changes;
    {
        const std::lock_guard lock(slotMutex);
        changes.swap(waiting);
        if (retry)
            bridge::writeLogLine("engine.plugins", "warning",
                                 "the engine is stopping: a scan's outcome another engine's lock kept out is not "
                                 "written to the database");
        retry = nullptr;
    }
    if (!changes.empty())
        (void)write(changes, 0);
}

PluginDatabaseFile::Written DatabaseWriter::write(Waiting& changes, int waitMs) {
    auto written = PluginDatabaseFile::Written::yes;
    // Each run of adjacent changes to one path becomes one update, taking that file's lock once;
    // the same path again after another path gets an update of its own.
    for (std::size_t first = 0; first < changes.size();) {
        std::size_t end = first + 1;
        while (end < changes.size() && changes[end].first == changes[first].first)
            ++end;
        const auto change = [&](nlohmann::json& document, PluginDatabaseFile::Found found) {
            bool changed = false;
            // Every change in the run is applied even after one reports a change, because the call
            // stands on the left of ||.
            for (std::size_t k = first; k < end; ++k)
                changed = changes[k].second(document, found) || changed;
            return changed;
        };
        // Only the last file's result is returned to the caller.
        written = PluginDatabaseFile(changes[first].first).update(change, waitMs, &stopping);
        if (written == PluginDatabaseFile::Written::locked && stopping)
            bridge::writeLogLine("engine.plugins", "warning",
                                 "the engine is stopping: plugin class parameters not written to the database");
        first = end;
    }
    return written;
}

// Changes queued earlier are taken along and written ahead of this one, so a direct write never
// lands before changes queued before it.
PluginDatabaseFile::Written DatabaseWriter::writeNow(const std::string& path, const PluginDatabaseFile::Change& change,
                                                     int waitMs) {
    const std::lock_guard file(fileMutex);
    Waiting changes;
    {
        const std::lock_guard lock(slotMutex);
        changes.swap(waiting);
    }
    changes.emplace_back(path, change);
    return write(changes, waitMs);
}

void DatabaseWriter::startThreadLocked() {
    // Called with slotMutex held; no thread starts once stopping is set, so the join in stop()
    // covers every thread there is.
    if (!thread.joinable() && !stopping)
        thread = std::thread([this] { run(); });
}

void DatabaseWriter::writeLater(std::string path, PluginDatabaseFile::Change change) {
    {
        const std::lock_guard lock(slotMutex);
        waiting.emplace_back(std::move(path), std::move(change));
        startThreadLocked();
    }
    wake.notify_all();
}

void DatabaseWriter::retryLater(std::function<void()> attempt) {
    {
        const std::lock_guard lock(slotMutex);
        retry = std::move(attempt);
        // An empty function clears the retry without starting the thread.
        if (retry)
            startThreadLocked();
    }
    wake.notify_all();
}

void DatabaseWriter::run() {
    for (;;) {
        std::function<void()> attempt;
        {
            std::unique_lock lock(slotMutex);
            const auto due = [this] { return !waiting.empty() || stopping; };
            // With a retry set the wait times out after kRetryMs, so the retry runs even when no
            // changes come.
            if (retry)
                wake.wait_for(lock, std::chrono::milliseconds(kRetryMs), due);
            else
                wake.wait(lock, due);
            if (stopping)
                return; // stop() makes what still waits
            // The retry is copied under the lock and run after both locks are released, so it may
            // itself call writeLater or retryLater.
            attempt = retry;
        }
        {
            // The file first, then the changes: a writeNow that takes them before
            // this makes them itself; one that comes after waits for this write.
            const std::lock_guard file(fileMutex);
            Waiting changes;
            {
                const std::lock_guard lock(slotMutex);
                changes.swap(waiting);
            }
            if (!changes.empty())
                (void)write(changes, PluginDatabaseFile::kLockWaitMs);
        }
        if (attempt && !stopping)
            attempt();
    }
}

} // namespace quenlar::engine
