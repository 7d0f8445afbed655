#include "engine/analysis/AnalysisCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/analysis/AnalysisMessages.h"
#include "engine/analysis/AnalysisReport.h"
#include "engine/analysis/MixAnalysis.h"
#include "engine/analysis/ScopedGraph.h"
#include "engine/analyzer/Measurer.h"
#include "engine/command/EngineControl.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/PluginWatch.h"
#include "engine/offline/RenderRange.h"
#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

namespace {

// What the analysis jobs take from the engine. The jobs take the core mutex
// themselves (lockCore); the callbacks expect it held.
struct AnalysisContext {
    std::function<std::unique_lock<std::mutex>()> lockCore;
    MixAnalysis& jobs;
    const char* engineVersion; // written into every report
    std::function<std::int64_t()> sessionEnd; // latest end of an active clip, 0 without clips
    // A graph of the session with processors of its own (a fresh offline build).
    std::function<std::shared_ptr<const GraphSnapshot>()> buildFreshGraph;
    std::function<std::uint64_t()> revision;
    std::function<double()> sampleRate;
    std::function<float()> masterGain; // the project's master fader gain
};

constexpr int kAnalysisVersion = 2;
constexpr int kBlock = 4096;

struct RangeOptions {
    std::int64_t start = 0;
    std::int64_t length = 0; // below 1: to the session end
    bool keepClones = false;
    bool unmute = false;
};

// One scoped graph's range mixed block by block into its own stereo block,
// serially on the calling thread, as every offline job plays a range (its
// latent paths full at the start). Analysis render mutex held.
class Renderer {
public:
    Renderer(std::shared_ptr<const GraphSnapshot> graph, const RangeOptions& range)
        : mixer_(std::move(graph), kBlock, nullptr), left_(kBlock), right_(kBlock) {
        mixer_.startRange(range.start, range.length);
    }
    // The range's next block (kBlock samples, the last one what is left); its length, 0 after the end.
    int render() { return mixer_.next(left_.data(), right_.data()); }
    // A plugin of the graph that stopped working, or null (OfflineMixer::failedPlugin).
    const PluginOrigin* failedPlugin() const { return mixer_.failedPlugin(); }
    const float* left() const { return left_.data(); }
    const float* right() const { return right_.data(); }

private:
    OfflineMixer mixer_;
    std::vector<float> left_, right_;
};

bool refuse(std::string& code, std::string& message, const char* text) {
    code = errors::kBadParams;
    message = text;
    return false;
}

// Positions are any numbers, their fraction cut off; the flags booleans.
bool readOptions(const bridge::Params& params, RangeOptions& out, std::string& code, std::string& message) {
    for (auto [key, value, text] : {std::tuple{"startSample", &out.start, analysis_msg::kBadStart},
                                    std::tuple{"lengthSamples", &out.length, analysis_msg::kBadLength}}) {
        if (!params.has(key))
            continue;
        const std::optional<std::int64_t> read = params.truncatedInt64(key);
        if (!read)
            return refuse(code, message, text);
        *value = *read;
    }
    for (auto [key, flag, text] : {std::tuple{"keepClones", &out.keepClones, analysis_msg::kBadKeepClones},
                                   std::tuple{"unmute", &out.unmute, analysis_msg::kBadUnmute}}) {
        if (!params.has(key))
            continue;
        const json* value = params.boolean(key);
        if (value == nullptr)
            return refuse(code, message, text);
        *flag = value->get<bool>();
    }
    return true;
}

// The string elements of the source's "trackIds" array; empty when there is none.
std::vector<std::string> readTrackIds(const bridge::Params& source) {
    std::vector<std::string> ids;
    if (const json* list = source.array("trackIds"))
        for (const json& id : *list)
            if (id.is_string())
                ids.push_back(id.get<std::string>());
    return ids;
}

// The track ids of compare's side `key` ("a" or "b"); empty when the side is absent.
std::vector<std::string> readSideTrackIds(const bridge::Params& params, const char* key) {
    const json* side = params.object(key);
    return side != nullptr ? readTrackIds(bridge::Params(*side)) : std::vector<std::string>();
}

// Resolves a length below 1 to the session end. coreMutex held. False (with
// the refusal set) when that leaves nothing to measure or a range no render covers.
bool resolveRangeLocked(AnalysisContext& ctx, RangeOptions& range, const char* emptyMessage, std::string& code,
                        std::string& message) {
    const char* refusal = nullptr;
    if (range.length < 1) {
        const std::int64_t end = ctx.sessionEnd();
        if (range.start >= end)
            refusal = emptyMessage;
        range.length = saturatingSub(end, range.start);
    }
    if (refusal == nullptr)
        refusal = renderRangeRefusal(range.start, range.length);
    if (refusal == nullptr)
        return true;
    code = errors::kForbidden;
    message = refusal;
    return false;
}

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The graph a render starts from: the cached one with keepClones, else a
// fresh build. coreMutex held.
std::shared_ptr<const GraphSnapshot> baseGraphLocked(AnalysisContext& ctx, bool keepClones) {
    if (!keepClones)
        return ctx.buildFreshGraph();
    return ctx.jobs.baseGraphLocked(ctx.revision(), ctx.sampleRate(), steadyNowNs(), ctx.buildFreshGraph);
}

// Renders the range of the graph and measures it; stops at a plugin that
// stopped working and sets `failed`. Analysis render mutex held.
MixMetrics measureRange(const std::shared_ptr<const GraphSnapshot>& graph, double fs, const RangeOptions& range,
                        const PluginOrigin*& failed) {
    Renderer renderer(graph, range);
    Measurer measurer(fs);
    for (int n; (n = renderer.render()) > 0;) {
        if ((failed = renderer.failedPlugin()) != nullptr)
            return {};
        for (int i = 0; i < n; ++i)
            measurer.push(renderer.left()[i], renderer.right()[i]);
    }
    measurer.finish();
    return measurer.metrics();
}

json rangeJson(const RangeOptions& range, double fs) {
    return {{"analysisVersion", kAnalysisVersion},
            {"startSample", range.start},
            {"lengthSamples", range.length},
            {"durationSeconds", static_cast<double>(range.length) / fs},
            {"sampleRate", fs}};
}

json sourceJson(const MixMetrics& m) {
    return {{"rmsDb", m.rmsDb}, {"lufsApprox", m.lufsApprox}, {"spectral8", spectral8Json(m)},
            {"centroidHz", m.centroidHz}};
}

// The band-by-band comparison of two measurements.
void addBandComparison(const MixMetrics& a, const MixMetrics& b, json& reply) {
    json overlap = json::object(), delta = json::object();
    double overlapScore = 0.0, largestShared = 0.0;
    json dominant = nullptr;
    for (std::size_t k = 0; k < kBandNames.size(); ++k) {
        const double shared = std::min(a.bandShare[k], b.bandShare[k]);
        overlap[kBandNames[k]] = shared;
        overlapScore += shared;
        const double ea = a.bandEnergy[k], eb = b.bandEnergy[k];
        delta[kBandNames[k]] = ea > 1e-12 && eb > 1e-12 ? 10.0 * std::log10(ea / eb) : 0.0;
        const double sharedEnergy = std::min(ea, eb);
        if (sharedEnergy > largestShared) {
            largestShared = sharedEnergy;
            dominant = kBandNames[k];
        }
    }
    reply["bandOverlap"] = overlap;
    reply["bandDeltaDb"] = delta;
    reply["overlapScore"] = overlapScore;
    reply["dominantSharedBand"] = dominant;
}

// A plugin of a graph just built that already failed (it did not load or
// prepare): the refusal, and the cached graph dropped. coreMutex held.
bool failedAtBuildLocked(AnalysisContext& ctx, const GraphSnapshot& graph, std::string& code, std::string& message) {
    const PluginWatch watch(graph);
    const PluginOrigin* failed = watch.failed();
    if (failed == nullptr)
        return false;
    refuseFailedPlugin(*failed, code, message);
    ctx.jobs.dropCacheLocked();
    return true;
}

// A plugin stopped working during an analysis render: the refusal. The cached
// graph holds the failed instance, so it is dropped. Takes the core mutex
// after giving up the render mutex (the order every job takes them in).
json pluginFailed(AnalysisContext& ctx, const PluginOrigin& failed, std::unique_lock<std::mutex>& render,
                  std::unique_lock<std::mutex>& core, std::string& code, std::string& message) {
    refuseFailedPlugin(failed, code, message);
    render.unlock();
    core.lock();
    ctx.jobs.dropCacheLocked();
    core.unlock();
    return nullptr;
}

json runJob(AnalysisContext& ctx, const bridge::Params& params, std::string& code, std::string& message) {
    RangeOptions range;
    if (!readOptions(params, range, code, message))
        return nullptr;
    std::unique_lock core = ctx.lockCore();
    if (!resolveRangeLocked(ctx, range, analysis_msg::kNothingToAnalyze, code, message))
        return nullptr;
    const std::shared_ptr<const GraphSnapshot> base = baseGraphLocked(ctx, range.keepClones);
    const float masterGain = ctx.masterGain();
    const double fs = ctx.sampleRate();
    const std::shared_ptr<GraphSnapshot> scoped =
        scopeSnapshot(*base, readTrackIds(params), range.unmute, code, message);
    if (!scoped)
        return nullptr;
    core.unlock();

    std::unique_lock render(ctx.jobs.renderMutex());
    resetSnapshotDsp(*scoped);
    const PluginOrigin* failed = nullptr;
    const MixMetrics metrics = measureRange(scoped, fs, range, failed);
    if (failed != nullptr)
        return pluginFailed(ctx, *failed, render, core, code, message);

    json report = rangeJson(range, fs);
    report["engineVersion"] = ctx.engineVersion;
    report["timestampMs"] = wallClockMs();
    report["metrics"] = metricsJson(metrics);
    report["recommendations"] = recommendationsJson(metrics, masterGain, scoped->tracks.size() + scoped->buses.size());
    report["leftOutPlugins"] = leftOutPlugins(*scoped);

    core.lock();
    ctx.jobs.appendReportLocked(report);
    core.unlock();
    return report;
}

json compareJob(AnalysisContext& ctx, const bridge::Params& params, std::string& code, std::string& message) {
    RangeOptions range;
    if (!readOptions(params, range, code, message))
        return nullptr;
    for (const char* side : {"a", "b"})
        if (params.has(side) && params.object(side) == nullptr) {
            refuse(code, message, analysis_msg::kBadSource);
            return nullptr;
        }
    const std::vector<std::string> idsA = readSideTrackIds(params, "a");
    const std::vector<std::string> idsB = readSideTrackIds(params, "b");
    if (idsA.empty() || idsB.empty()) {
        code = errors::kForbidden;
        message = analysis_msg::kCompareNeedsSources;
        return nullptr;
    }

    std::unique_lock core = ctx.lockCore();
    if (!resolveRangeLocked(ctx, range, analysis_msg::kNothingToCompare, code, message))
        return nullptr;
    // B always gets processors of its own, so the two renders never share one.
    const std::shared_ptr<const GraphSnapshot> baseA = baseGraphLocked(ctx, range.keepClones);
    // A plugin that did not load for A fails the job before B loads its own.
    if (failedAtBuildLocked(ctx, *baseA, code, message))
        return nullptr;
    const std::shared_ptr<const GraphSnapshot> baseB = ctx.buildFreshGraph();
    const double fs = ctx.sampleRate();
    const std::shared_ptr<GraphSnapshot> scopeA = scopeSnapshot(*baseA, idsA, range.unmute, code, message);
    if (!scopeA)
        return nullptr;
    const std::shared_ptr<GraphSnapshot> scopeB = scopeSnapshot(*baseB, idsB, range.unmute, code, message);
    if (!scopeB)
        return nullptr;
    core.unlock();

    std::unique_lock render(ctx.jobs.renderMutex());
    resetSnapshotDsp(*scopeA);
    Renderer rendererA(scopeA, range);
    if (const PluginOrigin* failed = rendererA.failedPlugin())
        return pluginFailed(ctx, *failed, render, core, code, message);
    Renderer rendererB(scopeB, range);
    Measurer measurerA(fs), measurerB(fs);
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::int64_t done = 0; done < range.length;) {
        int n = 0;
        // Each side stops the job before the other waits on a plugin of its own.
        for (Renderer* renderer : {&rendererA, &rendererB}) {
            n = renderer->render();
            if (const PluginOrigin* failed = renderer->failedPlugin())
                return pluginFailed(ctx, *failed, render, core, code, message);
        }
        if (n < 1)
            break;
        for (int i = 0; i < n; ++i) {
            const double midA = measurerA.push(rendererA.left()[i], rendererA.right()[i]);
            const double midB = measurerB.push(rendererB.left()[i], rendererB.right()[i]);
            ab += midA * midB;
            aa += midA * midA;
            bb += midB * midB;
        }
        done += n;
    }
    measurerA.finish();
    measurerB.finish();
    const MixMetrics a = measurerA.metrics();
    const MixMetrics b = measurerB.metrics();

    json reply = rangeJson(range, fs);
    reply["a"] = sourceJson(a);
    reply["b"] = sourceJson(b);
    reply["correlation"] = aa > 1e-12 && bb > 1e-12 ? ab / std::sqrt(aa * bb) : 0.0;
    reply["levelDifferenceDb"] = a.rmsDb - b.rmsDb;
    addBandComparison(a, b, reply);
    json leftOut = leftOutPlugins(*scopeA);
    mergeLeftOut(leftOut, leftOutPlugins(*scopeB));
    reply["leftOutPlugins"] = std::move(leftOut);
    return reply;
}

json historyJob(AnalysisContext& ctx) {
    const auto core = ctx.lockCore();
    json reports = json::array();
    for (const json& report : ctx.jobs.reportsLocked()) {
        const json& timestamp = report.value("timestampMs", json(0));
        reports.push_back({{"analysisVersion", report["analysisVersion"]},
                           {"timestampMs", timestamp.is_number_integer() ? timestamp : json(0)},
                           {"durationSeconds", report["durationSeconds"]},
                           {"metrics", report["metrics"]},
                           {"recommendationCount", report["recommendations"].size()}});
    }
    return {{"reports", reports}};
}

json releaseJob(AnalysisContext& ctx) {
    const auto core = ctx.lockCore();
    return {{"released", ctx.jobs.dropCacheLocked()}};
}

// The session as the analysis jobs read it, over the owner's offline jobs.
AnalysisContext analysisContext(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    Session& session = ctx.session;
    CommandServices& services = ctx.services;
    return AnalysisContext{
        [&engine] { return engine.lockCore(); },
        engine.mixAnalysis(),
        engine.engineVersion(),
        [&session] { return sessionEndSample(session); },
        [&services] { return services.buildFreshGraph(); },
        [&engine] { return engine.revision(); },
        [&session] { return session.sampleRate; },
        [&session] { return session.masterGain; },
    };
}

constexpr CommandRow kRows[] = {
    ownerCommand("run", analysisRun, Frame::unlocked),
    ownerCommand("compare", analysisCompare, Frame::unlocked),
    ownerCommand("history", analysisHistory, Frame::unlocked),
    ownerCommand("release", analysisRelease, Frame::unlocked),
};

} // namespace

bool analysisRun(CommandContext& ctx) {
    AnalysisContext analysis = analysisContext(ctx);
    return ctx.answer(runJob(analysis, ctx.params, ctx.code, ctx.message));
}

bool analysisCompare(CommandContext& ctx) {
    AnalysisContext analysis = analysisContext(ctx);
    return ctx.answer(compareJob(analysis, ctx.params, ctx.code, ctx.message));
}

bool analysisHistory(CommandContext& ctx) {
    AnalysisContext analysis = analysisContext(ctx);
    return ctx.answer(historyJob(analysis));
}

bool analysisRelease(CommandContext& ctx) {
    AnalysisContext analysis = analysisContext(ctx);
    return ctx.answer(releaseJob(analysis));
}

CommandTable analysisCommands() { return kRows; }

} // namespace quenlar::engine
