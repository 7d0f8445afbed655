#include "host/serve/ServeRequests.h"

#include "bridge/Envelope.h"
#include "bridge/ErrorCodes.h"
#include "bridge/Frame.h"
#include "bridge/JsonText.h"
#include "bridge/Params.h"
#include "engine/platform/ProcessStdio.h"
#include "engine/platform/WindowBehaviour.h"
#include "engine/plugin_host/PluginFormats.h"
#include "engine/plugin_host/PlayContextHead.h"
#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/StereoAdaptedPlugin.h"
#include "host/serve/PluginCodeHold.h"
#include "host/serve/ServeMessages.h"

#include <algorithm>
#include <array>
#include <unistd.h>

namespace quenlar::host {
namespace {

constexpr double kLoadSampleRate = 44100.0;
constexpr int kLoadBlock = 512;
constexpr int kMinScratchBlock = 8192;
// Larger blocks than the exchange block holds are never processed; the cap
// only keeps a damaged request from sizing the scratch beyond memory.
constexpr std::int64_t kMaxPrepareBlock = 65536;

// One request being handled.
struct ServeRequest {
    ServeHost& host;
    const std::string& method;
    bridge::Params params;
    std::string instanceId;
    ServeState* state = nullptr; // the instance, for methods that need one
    std::string& code;
    std::string& message;
    bool& shutdown;

    json fail(const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return json();
    }
};

using RequestFn = json (*)(ServeRequest&);

struct RequestRow {
    const char* name;
    RequestFn fn;
    bool needsInstance;
};

// The main thread holds the instance away from the workers while it lives,
// with the changes waiting in its rings applied, so that what it reports or
// sets next includes them and no worker processes or delivers meanwhile.
class HeldInstance {
public:
    HeldInstance(ServeHost& host, ServeState& state) : host_(host), state_(state) {
        host_.pool.suspend(state_, false);
        host_.paramChanges.run([this] {
            engine::ParamRingEntry change;
            // In the order the workers take them (serveInstance).
            for (engine::ParamRing* ring : {&state_.block->otherRing, &state_.block->messageRing})
                for (std::uint32_t i = 0; i + 1 < engine::kParamRingSlots && engine::popParamChange(*ring, change); ++i)
                    setParamByName(state_, change.name, change.value);
        });
    }
    ~HeldInstance() { host_.pool.resume(state_); }
    HeldInstance(const HeldInstance&) = delete;
    HeldInstance& operator=(const HeldInstance&) = delete;

private:
    ServeHost& host_;
    ServeState& state_;
};

// Types of the description members that are read; absent members take defaults.
bool descriptionTypesOk(const json& description) {
    for (const char* key : {"name", "format", "fileOrIdentifier", "manufacturer", "version"})
        if (auto* v = bridge::findMember(description, key); v != nullptr && !v->is_string())
            return false;
    if (auto* v = bridge::findMember(description, "isInstrument"); v != nullptr && !v->is_boolean())
        return false;
    for (const char* key : {"numInputs", "numOutputs", "uniqueId", "deprecatedUid"})
        if (auto* v = bridge::findMember(description, key); v != nullptr && !v->is_number_integer())
            return false;
    return true;
}

json load(ServeRequest& r) {
    const json* description = r.params.object("description");
    const json* shmName = r.params.string("shmName");
    if (r.instanceId.empty() || description == nullptr || shmName == nullptr)
        return r.fail(errors::kBadParams, messages::kLoadRequires);
    if (!descriptionTypesOk(*description))
        return r.fail(errors::kBadParams, "plug.load description has a member of the wrong type.");
    if (r.host.instances.count(r.instanceId) != 0)
        return r.fail(errors::kBadParams, messages::kDuplicateInstance + r.instanceId);

    const std::string name = shmName->get<std::string>();
    engine::ShmOpenFailure failure;
    engine::ShmRegion* block = engine::openShmRegion(name, failure);
    if (failure == engine::ShmOpenFailure::Open)
        return r.fail(errors::kPluginInsert, messages::kShmOpenFailed + name);
    if (failure == engine::ShmOpenFailure::Map)
        return r.fail(errors::kPluginInsert, messages::kMmapFailed + name);
    if (failure == engine::ShmOpenFailure::Magic)
        return r.fail(errors::kPluginInsert, messages::kWrongMagic);

    auto state = std::make_unique<ServeState>();
    state->block = block;
    state->mapping = block;
    if (const json* offline = r.params.boolean("offline"))
        state->offline = offline->get<bool>();
    juce::String error;
    state->plugin = r.host.formats.createPluginInstance(descriptionFromJson(*description), kLoadSampleRate,
                                                        kLoadBlock, error);
    if (state->plugin == nullptr) {
        r.host.pool.unloadInstance(*state);
        return r.fail(errors::kPluginInsert, errors::msg::kPluginFailedToLoad + bridge::sanitizeUtf8(error.toStdString()));
    }
    const auto another = [&](juce::String& why) {
        return r.host.formats.createPluginInstance(descriptionFromJson(*description), kLoadSampleRate, kLoadBlock, why);
    };
    // The roles an earlier instance of the class gave, when the engine keeps them.
    const json* known = r.params.array("parameters");
    if (known != nullptr)
        state->knownRoles = engine::knownParameterRoles(*known);
    const engine::KnownParameterRoles* roles = state->knownRoles ? &*state->knownRoles : nullptr;
    switch (engine::fitToStereoPair(state->plugin, another, error, roles)) {
    case engine::StereoFitResult::fits:
        break;
    case engine::StereoFitResult::notStereo: {
        r.host.pool.unloadInstance(*state);
        const json* pluginName = bridge::findMember(*description, "name");
        return r.fail(errors::kPluginInsert,
                      errors::msg::kPluginNotStereo + (pluginName != nullptr ? pluginName->get<std::string>() : ""));
    }
    case engine::StereoFitResult::secondFailed:
        r.host.pool.unloadInstance(*state);
        return r.fail(errors::kPluginInsert, errors::msg::kPluginFailedToLoad + bridge::sanitizeUtf8(error.toStdString()));
    }
    // Offline instances come one after another into hosts kept warm: the next
    // one finds the plugin's code loaded and started.
    if (state->offline)
        r.host.codeHold.keepFor(descriptionFromJson(*description), r.host.formats);
    state->plugin->setPlayHead(&engine::playContextHead());
    if (const json* text = r.params.string("stateBase64"))
        engine::restorePluginState(*state->plugin, state->delivery, text->get<std::string>());
    state->captureParameters();
    state->replay.track(*state->plugin);
    if (r.params.string("stateBase64") != nullptr)
        state->replay.markRestored(*state->plugin, state->parameters);

    juce::AudioPluginInstance& plugin = *state->plugin;
    json result{{"isInstrument", plugin.getPluginDescription().isInstrument || plugin.acceptsMidi()},
                {"latency", plugin.getLatencySamples()},
                {"name", bridge::sanitizeUtf8(plugin.getPluginDescription().name.toStdString())},
                {"params", engine::pluginParamsJson(plugin, state->parameters)}};
    // Only what the engine lacks: the parameters once per class.
    if (known == nullptr)
        result["parameters"] = engine::addressableParametersJson(state->parameters);
    r.host.instances.emplace(r.instanceId, std::move(state));
    return result;
}

// Starts a plugin's code ahead of the offline instances this host will be
// given: a default instance is made and kept (never prepared nor played).
json holdCode(ServeRequest& r) {
    const json* description = r.params.object("description");
    if (description == nullptr)
        return r.fail(errors::kBadParams, messages::kHoldCodeRequires);
    if (!descriptionTypesOk(*description))
        return r.fail(errors::kBadParams, "plug.holdCode description has a member of the wrong type.");
    if (!r.host.codeHold.keepFor(descriptionFromJson(*description), r.host.formats))
        return r.fail(errors::kPluginInsert, messages::kHoldCodeFailed);
    return {{"held", true}};
}

json prepare(ServeRequest& r) {
    double sampleRate = kLoadSampleRate;
    if (r.params.has("sampleRate")) {
        const json* value = r.params.number("sampleRate");
        if (value == nullptr || !(value->get<double>() > 0.0))
            return r.fail(errors::kBadParams, "plug.prepare requires sampleRate: positive number.");
        sampleRate = value->get<double>();
    }
    int maxBlock = kLoadBlock;
    if (r.params.has("maxBlock")) {
        const auto value = r.params.int64("maxBlock");
        if (!value || *value < 1 || *value > kMaxPrepareBlock)
            return r.fail(errors::kBadParams, "plug.prepare requires maxBlock: integer from 1 to 65536.");
        maxBlock = static_cast<int>(*value);
    }

    ServeState& state = *r.state;
    juce::AudioPluginInstance& plugin = *state.plugin;
    r.host.pool.suspend(state, true);
    // JUCE's hosted VST3 instance skips a prepare whose rate and block size it
    // already holds while it is active, and setRateAndBufferSizeDetails has just
    // set both: a re-prepare releases first, so the plugin's buffers really grow.
    if (state.preparedBlock > 0)
        plugin.releaseResources();
    plugin.setRateAndBufferSizeDetails(sampleRate, maxBlock);
    plugin.prepareToPlay(sampleRate, maxBlock);
    state.scratch.prepare(plugin, std::max(maxBlock, kMinScratchBlock));
    state.delivery.prepare(plugin);
    r.host.paramChanges.run([&state] { state.replayParameters(); });
    state.preparedBlock = maxBlock;
    // A block posted and never answered is processed next.
    state.lastSeq.store(engine::shmLoad(state.block->doneSeq), std::memory_order_relaxed);
    state.captureParameters();
    r.host.pool.resume(state);

    if (!state.inPool) {
        if (!r.host.pool.add(&state))
            return r.fail(errors::kPluginInsert, messages::kHostFull);
        state.inPool = true;
        engine::shmStore(state.block->ready, 1u);
    }
    if (sem_t* sem = r.host.pool.semaphore())
        sem_post(sem);
    return {{"latency", plugin.getLatencySamples()}};
}

// While blocks are served, the state is read beside them once they carried
// the changes made so far: the instance stays with its worker, so no block of
// the engine's waits for the read.
json getState(ServeRequest& r) {
    if (r.state->blocksCarryChanges())
        return {{"stateBase64", engine::pluginStateText(*r.state->plugin)}};
    const HeldInstance held(r.host, *r.state);
    return {{"stateBase64", engine::pluginStateBase64(*r.state->plugin, r.state->delivery)}};
}

json setState(ServeRequest& r) {
    const json* text = r.params.string("stateBase64");
    if (text == nullptr)
        return r.fail(errors::kBadParams, messages::kSetStateRequires);
    // Changes still in the rings would otherwise land on top of the state.
    const HeldInstance held(r.host, *r.state);
    if (!engine::restorePluginState(*r.state->plugin, r.state->delivery, text->get<std::string>()))
        return r.fail(errors::kPluginInsert, messages::kStateNotChecked);
    r.state->replay.markRestored(*r.state->plugin, r.state->parameters);
    return {{"latency", r.state->plugin->getLatencySamples()}};
}

// Resets the instance on this (the message) thread, after handing it every
// parameter change still waiting: a latency change the plugin announces here
// is taken at once, and the answer carries the latency as it now stands.
json resetInstance(ServeRequest& r) {
    const HeldInstance held(r.host, *r.state);
    engine::shmStore(r.state->block->reset, 0u);
    r.state->delivery.deliver(*r.state->plugin);
    r.state->plugin->reset();
    // A plugin may put its parameters back to defaults when reset: the values
    // the engine set reach it again in its next block.
    r.host.paramChanges.run([&r] { r.state->replayParameters(); });
    return {{"latency", r.state->plugin->getLatencySamples()}};
}

// Parameter changes that came over the pipe rather than through a ring (the
// engine's ring was full, or requests sent before them still waited): each
// applied in order after everything the rings hold, which is older.
json setParams(ServeRequest& r) {
    const json* changes = r.params.array("changes");
    if (changes == nullptr)
        return r.fail(errors::kBadParams, messages::kSetParamsRequires);
    for (const json& change : *changes) {
        const json* name = change.is_object() ? bridge::findMember(change, "name") : nullptr;
        const json* value = change.is_object() ? bridge::findMember(change, "value") : nullptr;
        if (name == nullptr || !name->is_string() || value == nullptr || !value->is_number())
            return r.fail(errors::kBadParams, messages::kSetParamsRequires);
    }
    const HeldInstance held(r.host, *r.state);
    r.host.paramChanges.run([&] {
        for (const json& change : *changes)
            setParamByName(*r.state, change["name"].get_ref<const std::string&>().c_str(), change["value"].get<float>());
    });
    return {{"applied", changes->size()}};
}

// Answers at once: a host that answers runs and reads its requests.
json ping(ServeRequest&) { return {{"pong", true}}; }

json valuesJson(const ServeState& state) {
    return {{"params", engine::pluginParamsJson(*state.plugin, state.parameters)},
            {"readOnly", engine::pluginReadOnlyJson(*state.plugin, state.parameters)}};
}

// The values follow what the plugin reports once it took the changes (a
// program change sets others): while blocks are served, the blocks carry
// them and the instance stays with its worker, as for a state read.
json params(ServeRequest& r) {
    ServeState& state = *r.state;
    if (state.blocksCarryChanges()) {
        if (state.programLoaded.exchange(false))
            engine::giveOwnStateBack(*state.plugin);
        return valuesJson(state);
    }
    const HeldInstance held(r.host, state);
    if (state.preparedBlock > 0) {
        state.delivery.deliver(*state.plugin);
        if (state.programLoaded.exchange(false))
            engine::takeValuesAgain(*state.plugin, state.delivery);
    }
    return valuesJson(state);
}

json openEditor(ServeRequest& r) {
    if (!engine::editorDisplayAvailable())
        return r.fail(errors::kPluginEditor, engine::kNoDisplayMessage);
    const engine::EditorAnchor anchor = engine::editorAnchorFromJson(r.params.raw());
    engine::setDockIconVisible(true);
    ServeState& state = *r.state;
    if (state.window != nullptr) {
        engine::ensureEditorNearAnchor(*state.window, anchor);
        state.window->showInFront();
        return {{"open", true}};
    }
    juce::AudioProcessorEditor* editor = state.plugin->createEditorIfNeeded();
    if (editor == nullptr) {
        engine::setDockIconVisible(false);
        return r.fail(errors::kPluginEditor, engine::kNoEditorMessage);
    }
    auto window = engine::showEditorInNewWindow(state.plugin->getName(), editor, anchor);
    window->onClose = [&state] { state.editorClosed.store(true); };
    state.window = std::move(window);
    return {{"open", true}};
}

json closeEditor(ServeRequest& r) {
    if (r.state->window != nullptr)
        r.state->window->setVisible(false);
    if (!anyEditorVisible(r.host.instances))
        engine::setDockIconVisible(false);
    return {{"open", false}};
}

json unload(ServeRequest& r) {
    r.host.pool.unloadInstance(*r.state);
    r.host.instances.erase(r.instanceId);
    if (!anyEditorVisible(r.host.instances))
        engine::setDockIconVisible(false);
    return {{"unloaded", true}};
}

json shutdownHost(ServeRequest& r) {
    r.shutdown = true;
    return {{"willExit", true}};
}

json testCrash(ServeRequest& r) {
    writeFrame(r.host.framesFd, bridge::makeOkResponse("", {{"crashing", true}}));
    ::_exit(43);
}

constexpr std::array<RequestRow, 14> kRequests{{
    {"plug.load", load, false},
    {"plug.holdCode", holdCode, false},
    {"plug.prepare", prepare, true},
    {"plug.getState", getState, true},
    {"plug.setState", setState, true},
    {"plug.params", params, true},
    {"plug.reset", resetInstance, true},
    {"plug.setParams", setParams, true},
    {"plug.ping", ping, false},
    {"plug.openEditor", openEditor, true},
    {"plug.closeEditor", closeEditor, true},
    {"plug.unload", unload, true},
    {"plug.shutdown", shutdownHost, false},
    {"plug.testCrash", testCrash, false},
}};

} // namespace

ServeHost::ServeHost(ServePool& servePool, int fd) : pool(servePool), framesFd(fd) {
    engine::addPluginFormats(formats);
}

json handleServeRequest(ServeHost& host, const std::string& method, const json& params, std::string& code,
                        std::string& message, bool& shutdown) {
    ServeRequest r{host, method, bridge::Params(params), {}, nullptr, code, message, shutdown};
    if (const json* id = r.params.find("instanceId")) {
        if (!id->is_string())
            return r.fail(errors::kBadParams, method + " requires instanceId: string.");
        r.instanceId = id->get<std::string>();
    }
    const auto row = std::find_if(kRequests.begin(), kRequests.end(),
                                  [&](const RequestRow& candidate) { return method == candidate.name; });
    // Every method but load, shutdown and the crash test names an instance, an
    // unknown one included: the instance is looked up before the method.
    if (row == kRequests.end() || row->needsInstance) {
        const auto it = host.instances.find(r.instanceId);
        if (it == host.instances.end())
            return r.fail(errors::kPluginInstrument, messages::kNoSuchInstance + r.instanceId);
        r.state = it->second.get();
    }
    if (row == kRequests.end())
        return r.fail(errors::kUnknownMethod, messages::kUnknownMethod + method + ".");
    return row->fn(r);
}

bool anyEditorVisible(const Instances& instances) {
    return std::any_of(instances.begin(), instances.end(),
                       [](const auto& entry) { return entry.second->window != nullptr && entry.second->window->isVisible(); });
}

void writeFrame(int fd, const std::string& payload) {
    const std::string frame = bridge::encodeFrame(payload);
    engine::writeAll(fd, frame.data(), frame.size());
}

juce::PluginDescription descriptionFromJson(const json& description) {
    auto text = [&](const char* key) {
        const json* v = bridge::findMember(description, key);
        return v != nullptr && v->is_string() ? juce::String::fromUTF8(v->get<std::string>().c_str()) : juce::String();
    };
    auto integer = [&](const char* key, int fallback) {
        const json* v = bridge::findMember(description, key);
        return v != nullptr && v->is_number_integer() ? bridge::saturatingInt(*v) : fallback;
    };
    juce::PluginDescription d;
    d.name = text("name");
    d.pluginFormatName = text("format");
    d.fileOrIdentifier = text("fileOrIdentifier");
    d.manufacturerName = text("manufacturer");
    d.version = text("version");
    const json* instrument = bridge::findMember(description, "isInstrument");
    d.isInstrument = instrument != nullptr && instrument->is_boolean() && instrument->get<bool>();
    d.numInputChannels = integer("numInputs", 2);
    d.numOutputChannels = integer("numOutputs", 2);
    d.uniqueId = integer("uniqueId", 0);
    d.deprecatedUid = integer("deprecatedUid", 0);
    return d;
}

} // namespace quenlar::host
