/*
 * Runs plugin loads on background threads. enqueueLocked marks the key pending, counts it for its
 * maker group and pushes a job tagged with the current generation, starting the loaders on the
 * first job. Each loader pops a job, then makes the processor, prepares it and restores its state,
 * and appends the result for takeResults. invalidateLocked bumps the generation so older jobs come
 * back as "stale". stop sets the shared stop flag and joins the loaders.
 */
#include "engine/engine_core/PluginLoadQueue.h"

#include "engine/dsp/IDsp.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/PluginHostMessages.h"
#include "engine/plugin_sandbox/HostRegistry.h"
#include "engine/plugin_sandbox/SandboxProcess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quenlar::engine {
namespace {

constexpr int kMaxBlock = 8192;
constexpr std::size_t kPrefixLength = 7; // "plugin:"

} // namespace

bool asyncPluginLoadsEnabled() {
    const char* value = std::getenv("QUENLAR_PLUGIN_ASYNC_LOAD");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

int pluginLoaderThreadCount(const char* text) {
    if (text == nullptr)
        return 4;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // For example, "8" gives 8 and "20" is clamped to 16, while "1", "0", negatives and "abc" (end
    // == text) all give 1.
    if (end == text || value < 2)
        return 1;
    return value > 16 ? 16 : static_cast<int>(value);
}

PluginLoadQueue::~PluginLoadQueue() { stop(); }

bool PluginLoadQueue::enqueueLocked(const std::string& key, const std::string& type, const std::string& state,
                                    double sampleRate) {
    // A pending key is not queued again, so a key has at most one load in flight until it is
    // adopted or invalidated.
    if (!pending.insert(key).second)
        return false;
    // std::min keeps substr in range when a type is shorter than the prefix: the result is an
    // empty identifier instead of an out_of_range throw.
    const std::string identifier = type.substr(std::min(type.size(), kPrefixLength));
    const std::string groupKey =
        sandboxVendorKey(host != nullptr ? host->descriptionJson(identifier) : nullptr, identifier);
    ++pendingPerGroup[groupKey];
    {
        std::lock_guard lock(queueMutex);
        // Loaders start only with the first job, under queueMutex, the same mutex stop takes to
        // claim the thread list.
        if (loaders.empty()) {
            const int count = pluginLoaderThreadCount(std::getenv("QUENLAR_PLUGIN_LOAD_THREADS"));
            for (int i = 0; i < count; ++i)
                loaders.emplace_back([this] { loaderLoop(); });
        }
        jobs.push_back(PluginLoadJob{key, type, state, groupKey, sampleRate, generation_.load()});
    }
    queueCv.notify_one();
    return true;
}

void PluginLoadQueue::invalidateLocked() {
    // Queued jobs now carry an older generation and fail run's first check. The pending, per-group
    // and held bookkeeping goes with them.
    generation_.fetch_add(1);
    pending.clear();
    pendingPerGroup.clear();
    held.clear();
}

std::vector<PluginLoadResult> PluginLoadQueue::takeResults() {
    std::lock_guard lock(resultsMutex);
    std::vector<PluginLoadResult> out;
    out.swap(results);
    return out;
}

void PluginLoadQueue::stop() {
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(queueMutex);
        // stop_ is set under queueMutex, so a loader cannot test the wait predicate and then sleep
        // through the notify.
        stop_.store(true);
        joining.swap(loaders);
    }
    queueCv.notify_all();
    for (std::thread& loader : joining)
        loader.join();
}

void PluginLoadQueue::loaderLoop() {
    // Loads and prepares of sandboxed plugins stop waiting for their host once
    // the queue stops; a host held stopped is waited for until it runs again.
    SandboxProcess::giveUpLongWaitsWhen(&stop_, SandboxProcess::StoppedHost::waitUntilResumed);
    for (;;) {
        PluginLoadJob job;
        {
            std::unique_lock lock(queueMutex);
            queueCv.wait(lock, [this] { return stop_.load() || !jobs.empty(); });
            if (stop_.load())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // The job runs with no lock held, so a slow load blocks neither enqueueing nor
        // takeResults.
        PluginLoadResult result = run(job);
        std::lock_guard lock(resultsMutex);
        results.push_back(std::move(result));
    }
}

PluginLoadResult PluginLoadQueue::run(const PluginLoadJob& job) {
    PluginLoadResult result{job, nullptr, {}};
    if (job.generation != generation_.load()) {
        result.error = "stale";
        return result;
    }
    std::string error;
    std::shared_ptr<HostedPluginDsp> dsp;
    if (host != nullptr)
        dsp = host->instantiate(job.type.substr(std::min(job.type.size(), kPrefixLength)), error, false, &stop_);
    if (!dsp) {
        // No processor and no error text means there was no host to ask, or the host gave no
        // reason.
        result.error = error.empty() ? "Plugin hosting unavailable." : error;
        return result;
    }
    // A plugin that could not be given its state would play another sound
    // than the record's: the load fails.
    bool stateTaken = true;
    const auto prepare = [&] {
        dsp->prepare(job.sampleRate, kMaxBlock);
        if (!job.state.empty())
            stateTaken = dsp->setStateBase64(job.state);
    };
    // JUCE prepares an in-process plugin under the message manager's lock, so
    // it is done on the message thread, where a stopping engine can give it up.
    if (dynamic_cast<PluginDsp*>(dsp.get()) == nullptr)
        prepare();
    else if (!PluginHost::onMessageThread(prepare, &stop_)) {
        result.error = "stale";
        return result;
    }
    // A non-empty state the plugin refused fails the load even though the processor was made and
    // prepared. An empty state always counts as taken.
    if (!stateTaken) {
        result.error = stateNotTakenError(job.state, job.type);
        return result;
    }
    result.dsp = std::move(dsp);
    return result;
}

} // namespace quenlar::engine
