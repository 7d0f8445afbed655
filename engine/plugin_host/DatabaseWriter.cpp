#include "engine/plugin_host/DatabaseWriter.h"

#include "engine/plugin_host/PluginDatabase.h"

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

bool DatabaseWriter::writeNow(const std::string& path, const nlohmann::json& document) {
    {
        const std::lock_guard lock(slotMutex);
        waiting.reset();
    }
    const std::lock_guard file(fileMutex);
    return writeDatabaseFile(path, document);
}

void DatabaseWriter::writeLater(std::string path, nlohmann::json document) {
    {
        const std::lock_guard lock(slotMutex);
        waiting.emplace(std::move(path), std::move(document));
        if (!thread.joinable())
            thread = std::thread([this] { run(); });
    }
    wake.notify_all();
}

void DatabaseWriter::run() {
    for (;;) {
        {
            std::unique_lock lock(slotMutex);
            wake.wait(lock, [this] { return waiting.has_value() || stopping; });
            if (!waiting && stopping)
                return;
        }
        // The file first, then the document: a writeNow that drops the
        // document before this takes it writes alone; one that comes after
        // waits for this write and lands over it.
        const std::lock_guard file(fileMutex);
        std::optional<std::pair<std::string, nlohmann::json>> taken;
        {
            const std::lock_guard lock(slotMutex);
            taken.swap(waiting);
        }
        if (taken)
            (void)writeDatabaseFile(taken->first, taken->second);
    }
}

} // namespace quenlar::engine
