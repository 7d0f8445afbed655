// Plugin editor windows: in process in windows the host keeps by live-instance
// key, sandboxed in the plugin's host process.

#include "engine/platform/WindowBehaviour.h"
#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/PluginHostMessages.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"

namespace quenlar::engine {
namespace {

// Destroys windows on the message thread without waiting for it.
void destroyOnMessageThread(std::vector<std::unique_ptr<EditorWindow>> windows,
                            std::vector<std::shared_ptr<HostedPluginDsp>> processors) {
    // With no windows there is nothing to do, and processors passed with none are simply released
    // here.
    if (windows.empty())
        return;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // Without a message manager, or already on its thread, everything is destroyed at once,
    // windows first.
    if (mm == nullptr || mm->isThisTheMessageThread()) {
        windows.clear(); // before the processors their editors show
        return;
    }
    // Both vectors move into one shared pair, and the posted call clears only the windows. The
    // processors go only when the last copy of the lambda releases the pair, after the windows are
    // gone.
    auto held = std::make_shared<std::pair<decltype(windows), decltype(processors)>>(std::move(windows),
                                                                                   std::move(processors));
    juce::MessageManager::callAsync([held] { held->first.clear(); });
}

} // namespace

// The startup load is joined first, then retries stop, and editor windows close last.
PluginHost::~PluginHost() {
    if (startupLoad.joinable())
        startupLoad.join();
    // No retry may run once the members it uses go.
    databaseWriter.stop();
    closeAllEditors();
}

bool PluginHost::openEditor(const std::string& key, const std::shared_ptr<HostedPluginDsp>& processor,
                            const EditorAnchor& anchor, std::string& error) {
    if (processor == nullptr) {
        error = plugin_host_msg::kNoLiveInstance;
        return false;
    }
    // A sandboxed processor shows its editor in its own host process; nothing is kept in
    // editorWindows for it.
    if (auto* sandboxed = dynamic_cast<SandboxedPluginDsp*>(processor.get()))
        return sandboxed->openEditor(anchor, error);
    auto* inProcess = dynamic_cast<PluginDsp*>(processor.get());
    if (inProcess == nullptr || inProcess->plugin() == nullptr) {
        error = plugin_host_msg::kNoLiveInstance;
        return false;
    }
    bool opened = false;
    onMessageThread([&] {
        if (!editorDisplayAvailable()) {
            error = kNoDisplayMessage;
            return;
        }
        keepWindowSystemErrorsNonFatal();
        // The lock covers the lookup and the insert, so the map never holds two windows under one
        // key.
        std::lock_guard lock(pluginHostMutex);
        setDockIconVisible(true);
        // A window is reused only if it shows this very processor; a key now naming another
        // processor gets a fresh window.
        if (auto it = editorWindows.find(key); it != editorWindows.end() && it->second.processor == processor) {
            ensureEditorNearAnchor(*it->second.window, anchor);
            it->second.window->showInFront();
            opened = true;
            return;
        }
        juce::AudioPluginInstance& plugin = *inProcess->plugin();
        juce::AudioProcessorEditor* editor = plugin.createEditorIfNeeded();
        // A null editor means the plugin offers none; the dock icon stays shown.
        if (editor == nullptr) {
            error = kNoEditorMessage;
            return;
        }
        // A window left from another processor under this key goes first, its
        // window before the processor it shows.
        editorWindows.erase(key);
        auto window = showEditorInNewWindow(plugin.getName(), editor, anchor);
        // Each close rechecks every window, so the dock icon hides only when the last visible
        // editor goes.
        window->onClose = [this] { hideDockIconUnlessEditorShows(); };
        editorWindows.emplace(key, EditorEntry{processor, std::move(window)});
        opened = true;
    });
    return opened;
}

// For in-process plugins the key alone decides: whatever window is under it is closed, whichever
// processor it shows.
void PluginHost::closeEditor(const std::string& key, const std::shared_ptr<HostedPluginDsp>& processor) {
    if (auto* sandboxed = dynamic_cast<SandboxedPluginDsp*>(processor.get())) {
        sandboxed->closeEditor();
        return;
    }
    onMessageThread([&] {
        {
            std::lock_guard lock(pluginHostMutex);
            editorWindows.erase(key);
        }
        hideDockIconUnlessEditorShows();
    });
}

void PluginHost::closeAllEditors() {
    onMessageThread([&] {
        {
            std::lock_guard lock(pluginHostMutex);
            editorWindows.clear();
        }
        hideDockIconUnlessEditorShows();
    });
}

// An entry stays only when `live` has its key with the same processor pointer. The others are
// moved out under the lock and destroyed outside it, and the dock icon is not rechecked here.
void PluginHost::closeEditorsNotIn(const std::map<std::string, std::shared_ptr<IDsp>>& live) {
    std::vector<std::unique_ptr<EditorWindow>> windows;
    std::vector<std::shared_ptr<HostedPluginDsp>> processors;
    {
        std::lock_guard lock(pluginHostMutex);
        for (auto it = editorWindows.begin(); it != editorWindows.end();) {
            const auto found = live.find(it->first);
            if (found != live.end() && found->second == it->second.processor) {
                ++it;
                continue;
            }
            windows.push_back(std::move(it->second.window));
            processors.push_back(std::move(it->second.processor));
            it = editorWindows.erase(it);
        }
    }
    destroyOnMessageThread(std::move(windows), std::move(processors));
}

void PluginHost::hideDockIconUnlessEditorShows() {
    std::lock_guard lock(pluginHostMutex);
    // An empty map, or one whose windows are all hidden, hides the dock icon.
    for (const auto& [key, entry] : editorWindows)
        if (entry.window->isVisible())
            return;
    setDockIconVisible(false);
}

} // namespace quenlar::engine
