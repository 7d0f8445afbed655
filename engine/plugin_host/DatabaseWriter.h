#pragma once
// Writes the plugin database file for PluginHost: at once for a scan, whose
// answer comes after the file is written, or on a thread of its own for a
// load that taught the host something (the load never waits for the file).
// The host hands documents over under its mutex, in the order it made them;
// an earlier one never lands over a later one. Any thread.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quenlar::engine {

class DatabaseWriter {
public:
    DatabaseWriter() = default;
    // Writes what is still waiting, then ends the thread.
    ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    // Writes the document over `path` now (writeDatabaseFile); a document
    // still waiting, which is older, is dropped.
    bool writeNow(const std::string& path, const nlohmann::json& document);
    // Has the thread write the document, replacing any still waiting.
    void writeLater(std::string path, nlohmann::json document);

private:
    void run();

    std::mutex slotMutex;
    std::condition_variable wake;
    std::optional<std::pair<std::string, nlohmann::json>> waiting;
    bool stopping = false;
    // Held while a file is written: a write taken from the slot ends before a newer one starts.
    std::mutex fileMutex;
    std::thread thread; // started by the first writeLater
};

} // namespace quenlar::engine
