/*
 * Carries out the plugin host's work: most public methods take pluginHostMutex, while the *Locked
 * ones expect their caller (a scan) to hold it already. A database read merges the file's plugins
 * into the catalogue, replaces the block list and probe cache, and merges class parameters. A
 * write merges the file on disk back in and then writes the host's whole state. Instantiation
 * copies a description under the lock, then builds either a sandboxed processor or an in-process
 * instance fitted to a stereo pair on the message thread. A parameter list learnt by a fresh load
 * is kept and written to the file later.
 */
#include "engine/plugin_host/PluginHost.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonText.h"
#include "bridge/Log.h"
#include "engine/platform/BoundedFileRead.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/PluginFormats.h"
#include "engine/plugin_host/PluginHostMessages.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "engine/plugin_host/StereoAdaptedPlugin.h"
#include "engine/plugin_sandbox/HostProgram.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <sys/stat.h>

namespace quenlar::engine {
namespace {

// The rate and block size an in-process instance is created with; the caller prepares the
// processor afterwards for real use.
constexpr double kCreationRate = 44100.0;
constexpr int kCreationBlock = 512;

// Returns a copy of the member, or an empty array when doc has no such key; the member's own type
// is left to the reader it goes to.
json arrayMember(const json& doc, const char* key) {
    const auto it = doc.find(key);
    return it == doc.end() ? json::array() : *it;
}

// Something other than a regular file is there: a folder, a FIFO, a device.
bool thereButNotAFile(const std::string& path) {
    struct stat st{};
    // A path with an embedded NUL counts as not there, since c_str() would cut it short; a stat
    // that fails (nothing there) also gives false.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

} // namespace

PluginHost::PluginHost() {
    addPluginFormats(formatManager);
}

void PluginHost::setProgressSink(std::function<void(const json&)> sink) {
    std::lock_guard lock(pluginHostMutex);
    scanProgressSink = std::move(sink);
}

void PluginHost::reportProgress(const json& progress) const {
    if (scanProgressSink)
        scanProgressSink(progress);
}

DatabaseRead PluginHost::loadDb(const std::string& path) {
    std::lock_guard lock(pluginHostMutex);
    return loadDbLocked(path);
}

DatabaseRead PluginHost::loadDbLocked(const std::string& path, bool again) {
    // Unless `again` is set, asking for the current path again reads nothing and answers read, so
    // repeated loads of one database are free.
    if (path.empty() || (path == dbPath && !again))
        return DatabaseRead::read;
    // Non-blocking and bounded: a FIFO, a device or a huge file is refused at once.
    std::string text;
    // A too-large file leaves dbPath unchanged; a missing or unreadable regular file still becomes
    // the current path, so a first scan writes there.
    switch (readBoundedFile(path, kMaxDatabaseBytes, text)) {
    case BoundedReadStatus::read:
        break;
    case BoundedReadStatus::tooLarge:
        return DatabaseRead::tooLarge;
    case BoundedReadStatus::notAFile:
    case BoundedReadStatus::unreadable:
        // A path naming nothing yet is where a first scan writes the database;
        // a regular file that cannot be read is ignored, as one that does not parse.
        if (thereButNotAFile(path))
            return DatabaseRead::notAFile;
        dbPath = path;
        return DatabaseRead::read;
    }
    // Set before parsing, so a file that does not parse still becomes the current path with the
    // held catalogue untouched.
    dbPath = path;
    bool tooDeep = false;
    json doc = bridge::parseBounded(text, tooDeep);
    // Drops the raw text before the tree is walked, so both are not held at once.
    text = std::string();
    if (doc.is_discarded() || !doc.is_object())
        return DatabaseRead::read;
    if (const auto plugins = doc.find("plugins"); plugins != doc.end() && plugins->is_array())
        for (const json& plugin : *plugins)
            if (plugin.is_object())
                knownPlugins.add(describedPluginFromJson(plugin));
    // "blocked" entries win; an older file with only a "blacklist" of paths is read through the
    // same parser.
    blocked = blockedFromJson(doc.contains("blocked") ? doc["blocked"] : arrayMember(doc, "blacklist"));
    probeCache = probeCacheFromJson(arrayMember(doc, "probeCache"));
    // Class parameters are merged into the held ones, whereas the block list and probe cache above
    // are replaced outright.
    parametersOfClasses.merge(arrayMember(doc, "classParameters"));
    return DatabaseRead::read;
}

void PluginHost::loadDbInBackground(const std::string& path, std::function<void(DatabaseRead)> done) {
    std::promise<void> holding;
    // Resolved by the thread only once it owns the mutex; waiting on it below means no caller can
    // take the mutex before the load does.
    std::future<void> held = holding.get_future();
    startupLoad = std::thread([this, path, done = std::move(done), holding = std::move(holding)]() mutable {
        DatabaseRead result = DatabaseRead::read;
        {
            std::unique_lock lock(pluginHostMutex);
            holding.set_value();
            result = loadDbLocked(path);
        }
        // Runs after the lock scope ends, so `done` may call back into the host without deadlock.
        if (done)
            done(result);
    });
    held.wait();
}

// `form` picks the per-plugin shape: describePlugin for the database, listedPlugin for list().
json PluginHost::listingLocked(json (*form)(const juce::PluginDescription&)) const {
    json plugins = json::array();
    knownPlugins.forEach([&](const juce::PluginDescription& type) { plugins.push_back(form(type)); });
    json paths = json::array();
    for (const BlockedPlugin& b : blocked)
        paths.push_back(b.path);
    return json{{"plugins", std::move(plugins)}, {"blacklist", std::move(paths)}, {"blocked", blockedToJson(blocked)}};
}

json PluginHost::databaseLocked() const { return listingLocked(describePlugin); }

json PluginHost::databaseFileLocked() const {
    json doc = databaseLocked();
    doc["probeCache"] = probeCacheToJson(probeCache);
    doc["classParameters"] = parametersOfClasses.toJson();
    return doc;
}

PluginDatabaseFile::Written PluginHost::writeDbLocked(const std::set<std::string>& settled, int waitMs) {
    using Written = PluginDatabaseFile::Written;
    if (dbPath.empty())
        return Written::no;
    // Settled paths from an earlier write that found the file locked are added back in when they
    // were for the same file; for a different file they are dropped and logged.
    std::set<std::string> all = settled;
    if (unsavedPath == dbPath)
        all.insert(unsavedSettled.begin(), unsavedSettled.end());
    else if (!unsavedSettled.empty())
        bridge::writeLogLine("engine.plugins", "error",
                             "another database is in use: a scan's outcome is not written to " +
                                 bridge::sanitizeUtf8(unsavedPath));
    // The file is replaced wholesale by the host's state after its contents have been merged in; a
    // file that is not a database is merged with nothing.
    const Written written = databaseWriter.writeNow(dbPath, [&](json& file, PluginDatabaseFile::Found found) {
        if (found == PluginDatabaseFile::Found::database)
            mergeFileLocked(file, all);
        bridge::releaseTree(file);
        file = databaseFileLocked();
        return true;
    }, waitMs);
    // Example: a scan settles {"a.vst3"} and another engine keeps the lock; unsavedSettled becomes
    // {"a.vst3"} and the retry's writeDbLocked({}, 0) merges it back into `all`.
    if (written == Written::locked) {
        unsavedSettled = std::move(all);
        unsavedPath = dbPath;
        databaseWriter.retryLater([this] {
            std::lock_guard lock(pluginHostMutex);
            (void)writeDbLocked({}, 0);
        });
    } else {
        // Any other outcome ends the pending state and cancels a scheduled retry, so a later write
        // does not resend settled paths.
        unsavedSettled.clear();
        unsavedPath.clear();
        databaseWriter.retryLater(nullptr);
    }
    return written;
}

void PluginHost::mergeFileLocked(const json& file, const std::set<std::string>& settled) {
    // A settled path is one the caller's scan decided: for it the host's view stands, for every
    // other path the file's.
    const auto decided = [&](const std::string& path) { return settled.count(path) != 0; };
    if (const auto plugins = file.find("plugins"); plugins != file.end() && plugins->is_array())
        for (const json& plugin : *plugins)
            if (plugin.is_object())
                if (juce::PluginDescription type = describedPluginFromJson(plugin);
                    !decided(type.fileOrIdentifier.toStdString()))
                    knownPlugins.add(type);
    // The file's blocks of what this scan did not decide, in its order, then this scan's own.
    std::vector<BlockedPlugin> merged;
    // Keeps the file's order for undecided entries, then appends the host's decided ones, so an
    // undecided path blocked only in the host's copy is dropped.
    for (BlockedPlugin& entry : blockedFromJson(file.contains("blocked") ? file["blocked"] : arrayMember(file, "blacklist")))
        if (!decided(entry.path))
            merged.push_back(std::move(entry));
    for (BlockedPlugin& entry : blocked)
        if (decided(entry.path))
            merged.push_back(std::move(entry));
    blocked = std::move(merged);
    // Starts from the file's probe cache, removes every settled path, then puts back the host's
    // identity for those settled paths it has.
    ProbeCache cache = probeCacheFromJson(arrayMember(file, "probeCache"));
    for (const std::string& path : settled)
        cache.erase(path);
    for (const auto& [path, identity] : probeCache)
        if (decided(path))
            cache[path] = identity;
    probeCache = std::move(cache);
    // The file's class parameters go through mergeAbsent here, not merge as in loadDbLocked.
    parametersOfClasses.mergeAbsent(arrayMember(file, "classParameters"));
}

std::optional<json> PluginHost::knownParameters(const juce::PluginDescription& description) const {
    std::lock_guard lock(pluginHostMutex);
    const json* kept = parametersOfClasses.find(pluginIdentifier(description));
    return kept != nullptr ? std::optional<json>(*kept) : std::nullopt;
}

void PluginHost::keepLoadedParameters(const juce::PluginDescription& description, const ProbeIdentity& before,
                                      const json& list) {
    std::lock_guard lock(pluginHostMutex);
    // Written behind the load, which never waits for the file: only what the
    // load learnt goes into the file as it is then. Where there is no file
    // yet, it gets everything this host knows; one that is no database is left alone.
    const std::string identifier = pluginIdentifier(description);
    // Nothing is written when keep() reports no gain, when the pre-load identity is invalid, or
    // when there is no database path.
    if (!parametersOfClasses.keep(identifier, list, before) || !before.valid || dbPath.empty())
        return;
    // The full database is captured now, under the lock; the callback runs later and uses only its
    // captured copies, never the host.
    databaseWriter.writeLater(dbPath, [identifier, list, before, whole = databaseFileLocked()](
                                          json& file, PluginDatabaseFile::Found found) {
        // An unreadable file is not overwritten; an absent one gets the whole database.
        if (found == PluginDatabaseFile::Found::unreadable)
            return false;
        if (found == PluginDatabaseFile::Found::nothing) {
            file = whole;
            return true;
        }
        PluginClassParameters classes;
        classes.merge(arrayMember(file, "classParameters"));
        // Only this one class is merged into the file's existing class parameters, leaving the
        // rest of the file as another engine may have written it.
        if (!classes.keep(identifier, list, before))
            return false;
        file["classParameters"] = classes.toJson();
        return true;
    });
}

json PluginHost::scan(const ScanRequest& request, std::string& code, std::string& message) {
    std::lock_guard lock(pluginHostMutex);
    // The file as it is now (another engine may have written it since this
    // one read it). A database the scan cannot read is not scanned into and written over.
    if (databaseReadRefused(loadDbLocked(request.dbPath, true), request.dbPath, code, message))
        return nullptr;
    const std::string hostBinary = pluginHostBinaryPath();
    // The host program probes only when sandboxing is on and its binary was found; an empty
    // ProbeRunner means probing in process.
    const bool sandboxed = pluginSandboxEnabled() && !hostBinary.empty();
    return scanPluginsLocked(*this, request, sandboxed ? hostProgramProbe(hostBinary) : ProbeRunner());
}

json PluginHost::list() const {
    std::lock_guard lock(pluginHostMutex);
    return listingLocked(listedPlugin);
}

json PluginHost::descriptionJson(const std::string& identifier) const {
    std::lock_guard lock(pluginHostMutex);
    const auto* type = knownPlugins.findIdentifier(juce::String::fromUTF8(bridge::sanitizeUtf8(identifier).c_str()));
    return type == nullptr ? json(nullptr) : describePlugin(*type);
}

std::shared_ptr<HostedPluginDsp> PluginHost::instantiate(const std::string& identifier, std::string& error,
                                                        bool isolate, const std::atomic<bool>* giveUp) {
    // The description is copied so the slow creation below runs without the host's mutex held.
    juce::PluginDescription description;
    {
        std::lock_guard lock(pluginHostMutex);
        const auto* type =
            knownPlugins.findIdentifier(juce::String::fromUTF8(bridge::sanitizeUtf8(identifier).c_str()));
        if (type == nullptr) {
            error = errors::msg::kPluginNotInDatabase + bridge::sanitizeUtf8(identifier);
            return nullptr;
        }
        description = *type;
    }
    // The class's parameters as read before, unless its file changed since:
    // then no instance is made to read their roles again.
    const std::optional<json> known = knownParameters(description);
    // The file as it was before a load that reads them: one that changes meanwhile is read again next time.
    const ProbeIdentity before =
        known ? ProbeIdentity()
              : probeIdentityFor(description.fileOrIdentifier.toStdString(), description.pluginFormatName.toStdString());
    // Out of process: the instance lives in a plugin host program; offline
    // jobs (isolate) get a host of their own.
    if (pluginSandboxEnabled()) {
        auto made = SandboxedPluginDsp::create(describePlugin(description), identifier, error, isolate,
                                               known ? &*known : nullptr);
        if (made != nullptr && !known)
            keepLoadedParameters(description, before, made->addressableParameters());
        return made;
    }
    // With no kept list, roles is null and the processor learns the parameter roles from the
    // instance itself.
    const KnownParameterRoles knownRoles = known ? knownParameterRoles(*known) : KnownParameterRoles();
    const KnownParameterRoles* roles = known ? &knownRoles : nullptr;
    std::shared_ptr<PluginDsp> made;
    const bool ran = onMessageThread([&] {
        juce::String message;
        std::unique_ptr<juce::AudioPluginInstance> instance =
            formatManager.createPluginInstance(description, kCreationRate, kCreationBlock, message);
        if (instance == nullptr) {
            error = errors::msg::kPluginFailedToLoad + bridge::sanitizeUtf8(message.toStdString());
            return;
        }
        // fitToStereoPair may ask for a second instance of the same description; its failure text
        // lands in `message`.
        const auto another = [&](juce::String& why) {
            return formatManager.createPluginInstance(description, kCreationRate, kCreationBlock, why);
        };
        switch (fitToStereoPair(instance, another, message, roles)) {
        case StereoFitResult::fits:
            break;
        case StereoFitResult::notStereo:
            error = errors::msg::kPluginNotStereo + bridge::sanitizeUtf8(description.name.toStdString());
            return;
        case StereoFitResult::secondFailed:
            error = errors::msg::kPluginFailedToLoad + bridge::sanitizeUtf8(message.toStdString());
            return;
        }
        made = std::make_shared<PluginDsp>(std::move(instance), identifier, roles);
    }, giveUp);
    // A load given up before its creation started reports the stopping text and returns an empty
    // pointer.
    if (!ran)
        error = plugin_host_msg::kLoadGivenUp;
    if (made != nullptr && !known)
        keepLoadedParameters(description, before, made->addressableParameters());
    return made;
}

bool PluginHost::onMessageThread(const std::function<void()>& f, const std::atomic<bool>* giveUp) {
    auto* mm = juce::MessageManager::getInstance();
    // Already on the message thread: f runs directly and giveUp is never consulted.
    if (mm->isThisTheMessageThread()) {
        f();
        return true;
    }
    // Shared with the posted call, which may outlive this wait: once the wait
    // is abandoned the call finds the mark and never touches f.
    struct Handoff {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false;
        bool done = false;
        bool abandoned = false;
    };
    // Shared so the posted call can still read the flags after this function has returned.
    auto handoff = std::make_shared<Handoff>();
    // Points at the caller's f rather than copying it, so it is valid only while this call waits;
    // the abandoned flag guards that.
    const std::function<void()>* work = &f;
    const bool posted = juce::MessageManager::callAsync([handoff, work] {
        {
            std::lock_guard lock(handoff->mutex);
            if (handoff->abandoned)
                return;
            handoff->started = true;
        }
        (*work)();
        {
            std::lock_guard lock(handoff->mutex);
            handoff->done = true;
        }
        // Notifies after releasing the lock, so the waiter wakes without contending for it.
        handoff->cv.notify_all();
    });
    // When the call could not be posted, f never runs and the answer is false.
    if (!posted)
        return false;
    std::unique_lock lock(handoff->mutex);
    while (!handoff->done) {
        // Once started, f refers to this frame: it is waited for to the end.
        if (!handoff->started && giveUp != nullptr && giveUp->load()) {
            handoff->abandoned = true;
            return false;
        }
        // Polls in 10 ms steps so a giveUp set by another thread is seen without anyone notifying
        // the condition variable.
        handoff->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace quenlar::engine
