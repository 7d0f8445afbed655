#include "engine/plugin_host/SandboxedPluginDsp.h"

#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/PluginHostMessages.h"
#include "engine/plugin_host/PluginStateCheck.h"
#include "engine/plugin_sandbox/HostAnswer.h"
#include "engine/plugin_sandbox/HostProgram.h"
#include "engine/plugin_sandbox/HostRegistry.h"
#include "engine/plugin_sandbox/RunningHostTake.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

std::atomic<unsigned long long> instanceCounter{0};

// Whether the calling thread is JUCE's message thread. JUCE answers under a
// mutex, so each thread asks once per message manager and keeps the answer:
// automation on the audio thread then never waits on a lock.
bool onMessageThread() {
    thread_local const juce::MessageManager* askedOf = nullptr;
    thread_local bool answer = false;
    const auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr)
        return false;
    if (mm != askedOf) {
        answer = mm->isThisTheMessageThread();
        askedOf = mm;
    }
    return answer;
}

// The "parameters" list of a "plug.load" answer: key, name and role (a
// setting when none is given) of each parameter a request may address.
std::vector<PluginParameter> parametersOf(const json& list) {
    std::vector<PluginParameter> out;
    if (!list.is_array())
        return out;
    for (const json& p : list) {
        if (!p.is_object())
            continue;
        const auto text = [&](const char* key) {
            const auto v = p.find(key);
            return v != p.end() && v->is_string() ? v->get<std::string>() : std::string();
        };
        out.push_back({text("key"), text("name"), paramRoleFromName(text("role"))});
    }
    return out;
}

constexpr int kLoadSliceMs = 30'000, kLoadTotalMs = 300'000;
constexpr int kPrepareSliceMs = 10'000, kPrepareTotalMs = 60'000;
// A state's write and answer; a host that takes longer acts on it in its turn.
constexpr int kStateWaitMs = 5'000;
constexpr long long kMaxOfflineWaitMs = 3'600'000;

} // namespace

OfflineWaits offlineWaits() {
    OfflineWaits waits;
    waits.loadMs = kLoadTotalMs;
    waits.prepareMs = kPrepareTotalMs;
    const char* setting = std::getenv("QUENLAR_PLUGIN_OFFLINE_TIMEOUT_MS");
    if (setting == nullptr)
        return waits;
    char* end = nullptr;
    const long long ms = std::strtoll(setting, &end, 10);
    if (end == setting || *end != '\0' || ms < 1 || ms > kMaxOfflineWaitMs)
        return waits;
    const int held = static_cast<int>(ms);
    return OfflineWaits{held, held, held};
}

void warnOfflineSandboxMisses(std::uint64_t before, const std::string& job) {
    const std::uint64_t missed = offlineSandboxMisses() - before;
    if (missed > 0)
        logSandbox("warn", job + " finished with " + std::to_string(missed) +
                               " block(s) that a sandboxed plugin did not process; they passed through unprocessed");
}

json editorAnchorToJson(const EditorAnchor& anchor) {
    if (!anchor.counts())
        return nullptr;
    return {{"x", anchor.x}, {"y", anchor.y}, {"width", anchor.width}, {"height", anchor.height}};
}

std::shared_ptr<SandboxedPluginDsp> SandboxedPluginDsp::create(const json& description,
                                                               const std::string& identifier, std::string& error,
                                                               bool isolate, const json* known) {
    const std::string hostPath = pluginHostBinaryPath();
    if (hostPath.empty()) {
        error = plugin_host_msg::kHostBinaryNotFound;
        return nullptr;
    }
    std::shared_ptr<SandboxedPluginDsp> dsp(new SandboxedPluginDsp());
    dsp->pluginId_ = identifier;
    dsp->offline_ = isolate;
    // An offline job waits for its plugins within stated limits, a load included.
    const OfflineWaits waits = offlineWaits();
    const int loadTotalMs = isolate ? waits.loadMs : kLoadTotalMs;
    const int loadSliceMs = std::min(kLoadSliceMs, loadTotalMs);
    if (isolate)
        dsp->deadlines_.offline = std::chrono::milliseconds(waits.blockMs);
    const unsigned long long n = ++instanceCounter;
    dsp->instanceId_ = std::to_string(n);
    dsp->region_ = createInstanceShmRegion(n, dsp->shmName_, error);
    if (dsp->region_ == nullptr)
        return nullptr;
    dsp->groupKey_ = sandboxGroupKey(description, identifier, isolate);

    HostRegistry& registry = HostRegistry::instance();
    dsp->codeKey_ = pluginCodeKey(description);
    // An offline instance takes a warm host when one waits (one holding the
    // plugin's code if it can): no process start-up, no start of the plugin's code.
    dsp->process_ = isolate ? takeRunningOfflineHost(registry, dsp->groupKey_, hostPath, dsp->codeKey_)
                            : registry.acquire(dsp->groupKey_, hostPath, false, nullptr, dsp->codeKey_);
    if (!dsp->process_) {
        ::shm_unlink(dsp->shmName_.c_str());
        error = plugin_host_msg::kSpawnFailed;
        return nullptr;
    }
    // An offline instance's host wakes the engine's waiting thread with each answer.
    json load = {{"description", description},
                 {"instanceId", dsp->instanceId_},
                 {"shmName", dsp->shmName_},
                 {"offline", isolate}};
    // The class's parameters as read before: the host reads no roles and lists none.
    if (known != nullptr)
        load["parameters"] = *known;
    auto answer = dsp->process_->requestWhileAlive("plug.load", load, loadSliceMs, loadTotalMs);
    // A live group's host that died during the load may have died of another
    // instance: it is given up and the load tried once on a fresh one. An
    // offline instance's host is its plugin's alone (a warm host answered just
    // before the load): its death fails the job rather than trying again.
    if (!answer && !isolate && !dsp->process_->alive()) {
        logSandbox("warn", "Group host died during load; retrying once: " + identifier);
        registry.release(dsp->groupKey_, std::move(dsp->process_));
        dsp->process_ = registry.acquire(dsp->groupKey_, hostPath, isolate, nullptr, dsp->codeKey_);
        if (dsp->process_)
            answer = dsp->process_->requestWhileAlive("plug.load", load, loadSliceMs, loadTotalMs);
    }
    // The host has mapped the block or never will: its name is no longer needed.
    ::shm_unlink(dsp->shmName_.c_str());

    const HostAnswer loaded(answer, host_answers::kLoad);
    if (loaded.ok()) {
        dsp->latency_.store(loaded.latency());
        dsp->instrument_ = loaded.flag("isInstrument");
        const json listed = known != nullptr ? json() : loaded.member("parameters");
        const json& parameters = known != nullptr ? *known : listed;
        dsp->parameters_ = parametersOf(parameters);
        dsp->parameterList_ = parameters;
        {
            std::lock_guard<std::mutex> lock(dsp->cacheMutex_);
            dsp->record_.replace(loaded.member("params"));
            dsp->record_.setNames(parameters);
        }
        dsp->loadValuesCurrent_.store(true, std::memory_order_release);
        // A live instance has hosts made ready for the renders that will want its twin.
        if (!isolate) {
            dsp->notedLive_ = true;
            registry.noteLive(description, hostPath);
        }
        return dsp;
    }
    error = loaded.malformed() ? plugin_host_msg::kMalformedAnswer
            : answer           ? loaded.errorMessage(plugin_host_msg::kLoadFailed)
                               : plugin_host_msg::kNeverFinishedLoading;
    if (loaded.malformed())
        logSandbox("error", std::string(plugin_host_msg::kMalformedAnswer) + " (plug.load): " + identifier);
    // An offline host that did not answer in time is stuck in the plugin: ended at once.
    if (dsp->process_ && isolate && !answer)
        dsp->process_->kill();
    if (dsp->process_)
        registry.release(dsp->groupKey_, std::move(dsp->process_));
    return nullptr;
}

json SandboxedPluginDsp::addressableParameters() const { return parameterList_; }

SandboxedPluginDsp::~SandboxedPluginDsp() {
    if (notedLive_)
        HostRegistry::instance().forgetLive(codeKey_);
    if (process_ && offline_) {
        // An offline instance's host is its own. One whose plugin failed (a block
        // still in its hands, perhaps stalled for good) is ended at once; otherwise
        // it is kept warm for the next render when this instance left it healthy
        // (never given up, no block missed) and the unload answers, both on the
        // registry's releaser, not on the job's thread.
        const bool failed = failure() != nullptr;
        if (failed)
            process_->kill();
        const bool healthy = !failed && !dead() && missedBlocks() == 0;
        HostRegistry::instance().releaseLater(groupKey_, std::move(process_), instanceId_, healthy, codeKey_);
    } else if (process_) {
        // The unload, and the shutdown of a host whose last instance this was,
        // run on the registry's releaser: whoever drops an instance (a command
        // under the engine's lock, "session.clear") waits for no host. A host
        // held stopped unloads it once resumed.
        HostRegistry::instance().releaseLater(groupKey_, std::move(process_), instanceId_, false, codeKey_);
    }
    unmapShmRegion(region_);
}

void SandboxedPluginDsp::prepare(double sampleRate, int maxBlock) {
    if (!process_)
        return;
    const json params = {{"instanceId", instanceId_}, {"maxBlock", maxBlock}, {"sampleRate", sampleRate}};
    const int totalMs = offline_ ? offlineWaits().prepareMs : kPrepareTotalMs;
    const auto answer =
        process_->requestWhileAlive("plug.prepare", params, std::min(kPrepareSliceMs, totalMs), totalMs);
    const HostAnswer prepared(answer, host_answers::kLatency);
    if (usable(prepared)) {
        latency_.store(prepared.latency());
        return;
    }
    if (prepared.malformed())
        return;
    if (offline_)
        fail(process_->alive() ? plugin_host_msg::kFailedPrepare : plugin_host_msg::kFailedHostEnded);
    dead_.store(true, std::memory_order_release);
    logSandbox("error", "prepare failed; plugin runs as passthrough: " + pluginId_);
}

void SandboxedPluginDsp::reset() {
    if (region_ == nullptr)
        return;
    // An offline instance is reset by its host at once, on the host's main
    // thread: the plugin takes every parameter set so far there (in a short
    // block), and a latency they give it (announced or not) is known before
    // the job's graph sums its paths. A reset not answered (the host ended, or
    // it passed the wait) is a block the plugin missed: the job fails. One
    // refused leaves it to the flag below, with the next block.
    if (offline_ && requestsAllowed()) {
        const int totalMs = offlineWaits().prepareMs;
        const auto answer = process_->requestWhileAlive("plug.reset", {{"instanceId", instanceId_}},
                                                        std::min(kPrepareSliceMs, totalMs), totalMs);
        const HostAnswer reset(answer, host_answers::kLatency);
        if (usable(reset)) {
            latency_.store(reset.latency());
            return;
        }
        if (reset.malformed())
            return;
        if (!answer) {
            missed(1);
            return;
        }
    }
    shmStore(region_->reset, 1u);
    if (process_)
        process_->postWake();
}

bool SandboxedPluginDsp::setParam(const std::string& name, float value) {
    if (dead() || region_ == nullptr)
        return false;
    // The host is sent the parameter's key, which names it alone.
    const ParamMatch found = findPluginParameter(parameters_, name);
    if (found.access != ParamAccess::writable)
        return false;
    const std::string& key = parameters_[static_cast<std::size_t>(found.index)].key;
    // Written into the record by every thread (an atomic per parameter); a
    // program change may set others, so the host is asked again.
    loadValuesCurrent_.store(false, std::memory_order_release);
    record_.set(key, value);
    if (!onMessageThread()) {
        // Loader threads and automation: one producer for the other ring, no lock, no request.
        if (!pushParamChange(region_->otherRing, key, value))
            return false;
        if (process_)
            process_->postWake();
        return true;
    }
    // Behind requests still on their way to the host the change goes the same
    // way, so that it lands after them (after a state set before it); through
    // the ring it could overtake them.
    if (process_ && process_->deliveriesOutstanding())
        return deliverParamChange(key, value);
    if (pushParamChange(region_->messageRing, key, value)) {
        if (process_)
            process_->postWake();
        return true;
    }
    // The ring is full (a host that has not come round to it): the change goes over the pipe.
    return deliverParamChange(key, value);
}

bool SandboxedPluginDsp::deliverParamChange(const std::string& name, float value) {
    if (!process_)
        return false;
    // Held to 0..1 here as the host would, so the frame carries a number whatever the value.
    const float held = value > 1.0f ? 1.0f : (value >= 0.0f ? value : 0.0f);
    const json change = {{"instanceId", instanceId_},
                         {"changes", json::array({json{{"name", name}, {"value", held}}})}};
    bool queued = false;
    const auto answer = process_->deliver("plug.setParams", change, 2000, queued);
    if (answer)
        return usable(HostAnswer(answer));
    // Queued for a host that is stopped or slow, or a host that ended: the
    // record holds the change, and whatever is made from the record plays it.
    // A running host that could not be given it (another request held it past
    // the time-out) refuses it.
    return queued || !process_->alive();
}

json SandboxedPluginDsp::params() const {
    // A host that ended answers nothing, and one held stopped nothing soon:
    // the record stands, every change made since the plugin last reported
    // written into it (see SandboxProcess on stopped hosts). Just after the
    // load it holds what the plugin reported then, and nothing has changed it.
    const bool asLoaded = loadValuesCurrent_.exchange(false, std::memory_order_acq_rel);
    if (!asLoaded && requestsAllowed() && alive()) {
        const HostAnswer reported(process_->request("plug.params", {{"instanceId", instanceId_}}, 2000),
                                  host_answers::kParams);
        if (usable(reported)) {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            record_.replace(reported.member("params"));
            return record_.values();
        }
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return record_.values();
}

ParamAccess SandboxedPluginDsp::paramAccess(const std::string& name) const {
    return findPluginParameter(parameters_, name).access;
}

json SandboxedPluginDsp::readOnlyParams() const {
    if (requestsAllowed() && alive()) {
        const HostAnswer reported(process_->request("plug.params", {{"instanceId", instanceId_}}, 2000),
                                  host_answers::kParams);
        if (usable(reported)) {
            const json readOnly = reported.member("readOnly");
            return readOnly.is_object() ? readOnly : json::object();
        }
    }
    return json::object();
}

std::string SandboxedPluginDsp::getStateBase64() const {
    if (requestsAllowed() && alive()) {
        const HostAnswer read(process_->request("plug.getState", {{"instanceId", instanceId_}}, 5000),
                              host_answers::kState);
        if (usable(read)) {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            stateCache_ = read.text("stateBase64");
        }
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    return stateCache_;
}

bool SandboxedPluginDsp::setStateBase64(const std::string& text) {
    // Text that is no plugin state never reaches the host (nor its plugin),
    // whose values stand.
    juce::MemoryBlock decoded;
    if (!decodePluginState(text, decoded) || decoded.getSize() == 0) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        stateCache_ = text;
        return true;
    }
    // Nor does one the host's recursive reader could not take: refused here, the host goes on.
    if (checkPluginState(decoded.getData(), decoded.getSize()) == PluginStateShape::refused)
        return false;
    // The values a state sets are known once the plugin reports them: until
    // then the record holds only the changes made after it, and the state
    // itself (stateCache_) stands for the rest. So whatever becomes of the
    // request (taken now, queued for a host held stopped, or never taken by a
    // host that ended or an instance given up), no value the state replaced is
    // reported as the plugin's, nor saved or rendered over the state.
    loadValuesCurrent_.store(false, std::memory_order_release);
    std::string stateBefore;
    json valuesBefore;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        stateBefore = std::move(stateCache_);
        stateCache_ = text;
        valuesBefore = record_.values();
        record_.forgetValues();
    }
    if (!requestsAllowed())
        return true;
    // A host held stopped takes the state once resumed, in order with the
    // changes made before and after it. The message thread answers the front
    // end and waits for the host's request lock no longer than for the answer;
    // a loader may wait for it as long as for a load (another instance's slow
    // load in the same host), so a state restored with its plugin is not lost.
    const int lockWaitMs = onMessageThread() ? 0 : (offline_ ? offlineWaits().loadMs : kLoadTotalMs);
    bool queued = false;
    const auto answer = process_->deliver("plug.setState", {{"instanceId", instanceId_}, {"stateBase64", text}},
                                          kStateWaitMs, queued, lockWaitMs);
    const HostAnswer taken(answer, host_answers::kLatency);
    if (usable(taken)) {
        latency_.store(taken.latency());
        return true;
    }
    if (!answer && (queued || !process_->alive()))
        return true;
    // A running host that was not given the state (its request lock stayed
    // taken) or refused it: the plugin keeps what it had, and so does the
    // record, with the changes made meanwhile on top.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    stateCache_ = std::move(stateBefore);
    json values = std::move(valuesBefore);
    values.update(record_.values());
    record_.replace(values);
    return false;
}

bool SandboxedPluginDsp::alive() const {
    if (dead() || !process_)
        return false;
    // A running host that stopped answering blocks no longer processes; one
    // held stopped is only behind, and goes on once resumed.
    if (overdue() && !process_->systemShowsStopped())
        return false;
    return process_->alive();
}

bool SandboxedPluginDsp::openEditor(const EditorAnchor& anchor, std::string& error) {
    if (!requestsAllowed()) {
        error = plugin_host_msg::kSandboxNotRunning;
        return false;
    }
    json params = {{"instanceId", instanceId_}};
    if (json a = editorAnchorToJson(anchor); !a.is_null())
        params["anchor"] = a;
    const auto answer = process_->requestWhileAlive("plug.openEditor", params, 5000, 60'000);
    if (!answer) {
        error = plugin_host_msg::kHostDidNotAnswer;
        return false;
    }
    const HostAnswer opened(answer);
    if (usable(opened))
        return true;
    error = opened.errorMessage(plugin_host_msg::kNoEditor);
    return false;
}

void SandboxedPluginDsp::closeEditor() {
    if (requestsAllowed())
        process_->request("plug.closeEditor", {{"instanceId", instanceId_}}, 2000);
}

void SandboxedPluginDsp::testCrash() {
    if (!process_)
        return;
    process_->request("plug.testCrash", {{"instanceId", instanceId_}}, 2000);
    process_->forgetLiveness();
}

} // namespace quenlar::engine
