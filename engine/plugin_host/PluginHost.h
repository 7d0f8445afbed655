#pragma once
// The engine's one plugin host object: the catalogue of known plugins, the
// block list and probe cache of the plugin database, and the factory of
// plugin processors. Guarded by its own mutex, which may be taken under the
// core mutex, never the other way round.

#include "engine/plugin_host/DatabaseWriter.h"
#include "engine/plugin_host/EditorWindow.h"
#include "engine/plugin_host/PluginCatalogue.h"
#include "engine/plugin_host/PluginClassParameters.h"
#include "engine/plugin_host/PluginDatabase.h"
#include "engine/plugin_host/PluginScan.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

class HostedPluginDsp;
class IDsp;

class PluginHost {
public:
    // The formats: "AudioUnit" (a stand-in that finds and loads nothing here), then "VST3".
    PluginHost();
    // Closes every editor window first.
    ~PluginHost();

    // Replaces the callback that scans report progress objects to.
    void setProgressSink(std::function<void(const json&)> sink);
    // Calls the progress sink when one is set; takes no lock (the scan holds it).
    void reportProgress(const json& progress) const;

    // Reads the plugin database at path into the host: its plugins are added to
    // the known ones, its block list and probe cache replace the held ones. An
    // empty path or the current one is ignored; a missing, unreadable or
    // unparsable file changes nothing but the path. A path that names something
    // other than a regular file, or a file over kMaxDatabaseBytes, is refused:
    // nothing changes, the path included, and the answer says why.
    DatabaseRead loadDb(const std::string& path);
    // `again`: the current path is read too (a scan reads the file as it is now).
    DatabaseRead loadDbLocked(const std::string& path, bool again = false);
    // Main thread, at start-up: reads the database at path on a thread of its
    // own, which holds the host's mutex from before this returns until the read
    // is done, so whatever asks the host next waits for the database and nothing
    // else does (the engine answers "engine.hello" at once). `done` runs on
    // that thread once the database is read, with the mutex no longer held.
    // The destructor waits for the thread.
    void loadDbInBackground(const std::string& path, std::function<void(DatabaseRead)> done);
    // {"plugins": the description of each known plugin, "blacklist": paths,
    // "blocked": entries}: a scan's reply, and the database without its
    // probe cache and class parameters. Caller holds the mutex.
    json databaseLocked() const;
    // Writes the database to the current path through PluginDatabaseFile: the
    // file as it is now is merged into what the host holds (for each file or
    // identifier in `settled`, which the caller's scan decided, the host's
    // plugins, block and probe identity stand; for every other one, the
    // file's, which another engine may have written since this one read it),
    // and the result is written. A failure is logged. When another engine
    // holds the file's lock for the whole wait, what the scan settled is
    // kept and the write is tried again every DatabaseWriter::kRetryMs (each
    // later write settles it too) until one lands. Caller holds the mutex (the scan).
    PluginDatabaseFile::Written writeDbLocked(const std::set<std::string>& settled = {},
                                              int waitMs = PluginDatabaseFile::kLockWaitMs);

    // Scans the plugin files under the host's mutex, probing each in the plugin
    // host program while sandboxing is on, else in process; sends progress to
    // the sink. Fails only when the database the request names is refused
    // (databaseReadRefused): then nothing is scanned or written. Main thread.
    json scan(const ScanRequest& request, std::string& code, std::string& message);

    // {"plugins": list form of each known plugin, "blacklist": paths, "blocked": entries}.
    json list() const;
    // The 12-member description of a known plugin, or null.
    json descriptionJson(const std::string& identifier) const;

    // A processor for a known plugin, or empty with the reason in `error`: a
    // sandboxed one while sandboxing is on, else one made in process on the
    // message thread. The caller prepares it and restores its state. `isolate`
    // asks sandboxed plugins for a host process of their own; in process it
    // plays no part.
    // Main thread or a plugin loader thread; may be called under the core mutex.
    // A loader passes its stop flag: once set, a creation still waiting for the
    // message thread is given up (empty pointer).
    std::shared_ptr<HostedPluginDsp> instantiate(const std::string& identifier, std::string& error, bool isolate,
                                                 const std::atomic<bool>* giveUp = nullptr);

    // Runs f on the JUCE message thread and returns true when it has run. From
    // another thread it waits for the message loop in short steps; when giveUp
    // is set before f started, it returns false and f never runs (the posted
    // call, should it come later, does nothing).
    static bool onMessageThread(const std::function<void()>& f, const std::atomic<bool>* giveUp = nullptr);

    // Plugin editors by live-instance key (PluginEditors.cpp). An in-process
    // plugin's editor opens in a window the host keeps under the key (hidden,
    // not destroyed, by its close button); a sandboxed plugin's opens in its
    // host process. Opening fails with the reason in `error`.
    bool openEditor(const std::string& key, const std::shared_ptr<HostedPluginDsp>& processor,
                    const EditorAnchor& anchor, std::string& error);
    void closeEditor(const std::string& key, const std::shared_ptr<HostedPluginDsp>& processor);
    void closeAllEditors();
    // Closes the windows whose key no longer maps to the processor they show
    // (an insert removed, a session cleared or loaded, a rate change), so no
    // editor outlives what it edits. Any thread; windows go on the message thread.
    void closeEditorsNotIn(const std::map<std::string, std::shared_ptr<IDsp>>& live);

    // The scan's working state; it holds the mutex for its whole run.
    std::mutex& mutex() const { return pluginHostMutex; }
    juce::AudioPluginFormatManager& formats() { return formatManager; }
    PluginCatalogue& known() { return knownPlugins; }
    std::vector<BlockedPlugin>& blockList() { return blocked; }
    ProbeCache& probes() { return probeCache; }
    PluginClassParameters& classParameters() { return parametersOfClasses; }
    const std::string& databasePath() const { return dbPath; }
    void setDatabasePathLocked(const std::string& path) { dbPath = path; }

private:
    juce::AudioPluginFormatManager formatManager;
    PluginCatalogue knownPlugins;
    std::vector<BlockedPlugin> blocked;
    ProbeCache probeCache;
    PluginClassParameters parametersOfClasses;
    std::string dbPath;
    std::function<void(const json&)> scanProgressSink;
    // An open editor keeps its processor: the window (and the editor in it) goes first.
    struct EditorEntry {
        std::shared_ptr<HostedPluginDsp> processor;
        std::unique_ptr<EditorWindow> window;
    };
    std::map<std::string, EditorEntry> editorWindows;
    // {plugins (each in `form`), blacklist, blocked}.
    json listingLocked(json (*form)(const juce::PluginDescription&)) const;
    // What the database file holds: databaseLocked() with the probe cache and the class parameters.
    json databaseFileLocked() const;
    // The file's plugins, block list, probe cache and class parameters merged in (writeDbLocked).
    void mergeFileLocked(const json& file, const std::set<std::string>& settled);
    // Writes the file, for a scan at once, for a load behind it.
    DatabaseWriter databaseWriter;
    // What scans settled that no write of `unsavedPath` has held yet (its lock was held by another engine).
    std::set<std::string> unsavedSettled;
    std::string unsavedPath;
    // The parameter list kept for the class, when its file is as it was read.
    std::optional<json> knownParameters(const juce::PluginDescription& description) const;
    // Keeps a list a load read for a class from its file as it was `before`,
    // and has the database written when it gained it.
    void keepLoadedParameters(const juce::PluginDescription& description, const ProbeIdentity& before,
                              const json& list);
    void hideDockIconUnlessEditorShows();
    mutable std::mutex pluginHostMutex;
    std::thread startupLoad; // loadDbInBackground's thread, joined by the destructor
};

} // namespace quenlar::engine
