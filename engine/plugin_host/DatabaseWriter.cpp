#include "engine/plugin_host/DatabaseWriter.h"

namespace quenlar::engine {

DatabaseWriter::~DatabaseWriter() {
    {
        const std::lock_guard lock(slotMutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool DatabaseWriter::write(Waiting& changes) {
    bool written = true;
    for (std::size_t first = 0; first < changes.size();) {
        std::size_t end = first + 1;
        while (end < changes.size() && changes[end].first == changes[first].first)
            ++end;
        written = PluginDatabaseFile(changes[first].first).update([&](nlohmann::json& document, PluginDatabaseFile::Found found) {
            bool changed = false;
            for (std::size_t k = first; k < end; ++k)
                changed = changes[k].second(document, found) || changed;
            return changed;
        });
        first = end;
    }
    return written;
}

bool DatabaseWriter::writeNow(const std::string& path, const PluginDatabaseFile::Change& change) {
    const std::lock_guard file(fileMutex);
    Waiting changes;
    {
        const std::lock_guard lock(slotMutex);
        changes.swap(waiting);
    }
    changes.emplace_back(path, change);
    return write(changes);
}

void DatabaseWriter::writeLater(std::string path, PluginDatabaseFile::Change change) {
    {
        const std::lock_guard lock(slotMutex);
        waiting.emplace_back(std::move(path), std::move(change));
        if (!thread.joinable())
            thread = std::thread([this] { run(); });
    }
    wake.notify_all();
}

void DatabaseWriter::run() {
    for (;;) {
        {
            std::unique_lock lock(slotMutex);
            wake.wait(lock, [this] { return !waiting.empty() || stopping; });
            if (waiting.empty() && stopping)
                return;
        }
        // The file first, then the changes: a writeNow that takes them before
        // this makes them itself; one that comes after waits for this write.
        const std::lock_guard file(fileMutex);
        Waiting changes;
        {
            const std::lock_guard lock(slotMutex);
            changes.swap(waiting);
        }
        (void)write(changes);
    }
}

} // namespace quenlar::engine
