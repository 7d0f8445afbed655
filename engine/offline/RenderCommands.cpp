#include "engine/offline/RenderCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/command/EngineControl.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/model/SaturatingArithmetic.h"
#include "engine/offline/ExportWriter.h"
#include "engine/offline/FloatWavWriter.h"
#include "engine/offline/Mp3Export.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/PluginWatch.h"
#include "engine/offline/RenderProgress.h"
#include "engine/offline/RenderRange.h"
#include "engine/offline/StemCommits.h"
#include "engine/offline/StemGraph.h"
#include "engine/platform/FileReplacement.h"
#include "engine/platform/FolderCreation.h"
#include "engine/render/GraphSnapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace quenlar::engine {

namespace {

namespace msg = offline_msg;
using json = nlohmann::json;

// What a render takes from the engine. The callbacks take the core mutex
// themselves, so a render holds it only while it reads the session or builds
// its graph.
struct OfflineContext {
    std::function<double()> sessionRate;
    std::function<std::int64_t()> sessionEnd; // latest end of an active clip, 0 without clips
    // Every track's id and name, in session order.
    struct TrackName {
        std::string id;
        std::string name;
    };
    std::function<std::vector<TrackName>()> tracks;
    // A graph of the session with processors of its own (a fresh build).
    std::function<std::shared_ptr<const GraphSnapshot>()> buildFreshGraph;
    RenderProgress* progress = nullptr;
};

constexpr int kOfflineBlock = 512;
// Stem files rendered and waiting for their sync, at most; synced ones wait for the renames at the end.
constexpr std::size_t kStemsCommitting = 8;
constexpr double kMinExportRate = 8000.0;
constexpr double kMaxExportRate = 192000.0;

json refuse(std::string& code, std::string& message, const char* errorCode, std::string text) {
    code = errorCode;
    message = std::move(text);
    return nullptr;
}

// The mix threads of an offline job: QUENLAR_MIX_THREADS or the machine's count,
// at normal priority. The mixer's summing order is fixed, so the count never
// changes a sample.
std::unique_ptr<MixWorkerPool> offlinePool() {
    return std::make_unique<MixWorkerPool>(MixWorkerPool::defaultWorkerCount(), false);
}

// An optional member present without the type asked (`typed` false: no
// value of that JSON type, or an integer beyond int64).
bool presentMistyped(const bridge::Params& params, const char* key, bool typed) {
    return params.has(key) && !typed;
}

// The members that "render.export" and "render.exportStems" share, read with
// their defaults (`dither` follows the bit depth). False when one is present
// with the wrong JSON type.
struct ExportParams {
    ExportRequest request;
    std::int64_t lengthSamples = 0; // below 1: up to the session's end
};

bool readExportParams(const bridge::Params& params, double sessionRate, ExportParams& out) {
    const json* format = params.string("format");
    const json* sampleRate = params.number("sampleRate");
    const json* dither = params.boolean("dither");
    const std::optional<std::int64_t> bitDepth = params.int64("bitDepth");
    const std::optional<std::int64_t> startSample = params.int64("startSample");
    const std::optional<std::int64_t> lengthSamples = params.int64("lengthSamples");
    if (presentMistyped(params, "format", format != nullptr) ||
        presentMistyped(params, "bitDepth", bitDepth.has_value()) ||
        presentMistyped(params, "sampleRate", sampleRate != nullptr) ||
        presentMistyped(params, "dither", dither != nullptr) ||
        presentMistyped(params, "startSample", startSample.has_value()) ||
        presentMistyped(params, "lengthSamples", lengthSamples.has_value()))
        return false;
    ExportRequest& request = out.request;
    request.format = format != nullptr ? format->get<std::string>() : "wav";
    request.sampleRate = sampleRate != nullptr ? sampleRate->get<double>() : sessionRate;
    request.startSample = startSample.value_or(request.startSample);
    out.lengthSamples = lengthSamples.value_or(out.lengthSamples);
    const std::int64_t depth = bitDepth.value_or(24);
    // Out-of-range depths are refused by the callers; keep them unequal to every allowed one.
    request.bitDepth = depth >= 1 && depth <= 64 ? static_cast<int>(depth) : 0;
    request.dither = dither != nullptr ? dither->get<bool>() : depth < 32;
    return true;
}

// The length to render: as given when at least 1, else up to the session's end.
// Null, or the refusal's message when the range holds nothing or is not one a
// render covers.
const char* resolveLength(const OfflineContext& ctx, std::int64_t lengthSamples, ExportRequest& request) {
    if (lengthSamples < 1) {
        const std::int64_t end = ctx.sessionEnd();
        if (request.startSample >= end)
            return msg::kNothingToExport;
        lengthSamples = saturatingSub(end, request.startSample);
    }
    request.lengthSamples = lengthSamples;
    return renderRangeRefusal(request.startSample, lengthSamples);
}

json offlineJob(const OfflineContext& ctx, const bridge::Params& params, std::string& code, std::string& message) {
    const json* path = params.string("outPath");
    const std::optional<std::int64_t> start = params.int64("startSample");
    const std::optional<std::int64_t> length = params.int64("lengthSamples");
    if (path == nullptr || !start || !length || *length < 1)
        return refuse(code, message, errors::kBadParams, msg::kRenderOfflineRequires);
    const std::string outPath = path->get<std::string>();
    const std::int64_t startSample = *start;
    const std::int64_t lengthSamples = *length;

    const double sessionRate = ctx.sessionRate();
    const json* rate = params.number("sampleRate");
    if (presentMistyped(params, "sampleRate", rate != nullptr))
        return refuse(code, message, errors::kBadParams, msg::kRenderOfflineSampleRateType);
    const double sampleRate = rate != nullptr ? rate->get<double>() : sessionRate;
    if (std::abs(sampleRate - sessionRate) > 1e-9)
        return refuse(code, message, errors::kForbidden,
                      msg::kOfflineRatePrefix + std::to_string(static_cast<std::int64_t>(sessionRate)) +
                          msg::kOfflineRateSuffix);
    if (const char* refusal = renderRangeRefusal(startSample, lengthSamples))
        return refuse(code, message, errors::kForbidden, refusal);

    FloatWavWriter file;
    switch (file.open(outPath, sampleRate)) {
    case FloatWavWriter::Opened::cannotOpen:
        return refuse(code, message, errors::kWriteFailed, msg::kCannotOpenOutput + outPath);
    case FloatWavWriter::Opened::cannotCreateWriter:
        return refuse(code, message, errors::kWriteFailed, msg::kCannotCreateWav);
    case FloatWavWriter::Opened::ok:
        break;
    }

    const auto pool = offlinePool();
    const std::shared_ptr<const GraphSnapshot> graph = ctx.buildFreshGraph();
    OfflineMixer mixer(graph, kOfflineBlock, pool.get());
    ctx.progress->setStem(0, 0);
    if (!file.render(mixer, startSample, lengthSamples, ctx.progress)) {
        file.discard();
        if (const PluginOrigin* failed = mixer.failedPlugin()) {
            refuseFailedPlugin(*failed, code, message);
            return nullptr;
        }
        return refuse(code, message, errors::kWriteFailed, msg::kWavWriteFailed);
    }
    // Completing the file (header, last buffer, sync) can fail too: that is no success.
    if (!file.finish())
        return refuse(code, message, errors::kWriteFailed, msg::kWavFinishFailed);
    const float peak = file.peak();

    return {{"outPath", outPath},
            {"samplesWritten", lengthSamples},
            {"channels", 2},
            {"sampleRate", sampleRate},
            {"peak", peak},
            {"leftOutPlugins", leftOutPlugins(*graph)}};
}

json exportJob(const OfflineContext& ctx, const bridge::Params& params, std::string& code, std::string& message) {
    const json* outPath = params.string("outPath");
    if (outPath == nullptr)
        return refuse(code, message, errors::kBadParams, msg::kRenderExportRequires);

    ExportParams read;
    read.request.outPath = outPath->get<std::string>();
    const std::optional<std::int64_t> bitrateKbps = params.int64("bitrateKbps");
    if (!readExportParams(params, ctx.sessionRate(), read) ||
        presentMistyped(params, "bitrateKbps", bitrateKbps.has_value()))
        return refuse(code, message, errors::kBadParams, msg::kRenderExportTypes);
    const std::int64_t bitrate = bitrateKbps.value_or(320);
    ExportRequest& request = read.request;

    const bool mp3 = request.format == "mp3";
    if (request.format != "wav" && request.format != "aiff" && !mp3)
        return refuse(code, message, errors::kForbidden, msg::kFormatValues);
    if (request.bitDepth != 16 && request.bitDepth != 24 && request.bitDepth != 32)
        return refuse(code, message, errors::kForbidden, msg::kBitDepthValues);
    if (request.format == "aiff" && request.bitDepth == 32)
        return refuse(code, message, errors::kForbidden, msg::kAiffBitDepth);
    if (!(request.sampleRate >= kMinExportRate && request.sampleRate <= kMaxExportRate))
        return refuse(code, message, errors::kForbidden, msg::kSampleRateRange);

    ctx.progress->setStem(0, 0);
    ctx.progress->report("preparing", 0, 0, false);
    if (const char* refusal = resolveLength(ctx, read.lengthSamples, request))
        return refuse(code, message, errors::kForbidden, refusal);
    std::shared_ptr<const GraphSnapshot> graph = ctx.buildFreshGraph();
    const double sessionRate = ctx.sessionRate();
    json leftOut = leftOutPlugins(*graph);

    const auto pool = offlinePool();
    ExportWriter writer(*ctx.progress, pool.get());
    json result;
    if (!mp3) {
        result = writer.write(std::move(graph), sessionRate, request, code, message);
    } else {
        if (bitrate != 128 && bitrate != 192 && bitrate != 256 && bitrate != 320)
            return refuse(code, message, errors::kForbidden, msg::kBitrateValues);
        result = exportMp3(writer, *ctx.progress, std::move(graph), sessionRate, request, static_cast<int>(bitrate),
                           code, message);
    }
    if (result.is_object())
        result["leftOutPlugins"] = std::move(leftOut);
    return result;
}

} // namespace

std::string stemFileName(int number, const std::string& trackName, const std::string& format) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", number);
    constexpr std::size_t kNameMax = 255;
    std::string name = trackName.empty() ? "track" : trackName;
    const std::size_t fixed = std::strlen(prefix) + 1 + format.size();
    if (fixed + name.size() > kNameMax)
        name.resize(kNameMax > fixed ? kNameMax - fixed : 0); // every byte becomes one ASCII byte below
    for (char& c : name) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit)
            c = '-';
    }
    return prefix + name + "." + format;
}

namespace {

json stemsJob(const OfflineContext& ctx, const bridge::Params& params, std::string& code, std::string& message) {
    const json* dir = params.string("outDir");
    if (dir == nullptr)
        return refuse(code, message, errors::kBadParams, msg::kExportStemsRequires);
    const std::string outDir = dir->get<std::string>();

    ExportParams read;
    if (!readExportParams(params, ctx.sessionRate(), read))
        return refuse(code, message, errors::kBadParams, msg::kExportStemsTypes);
    ExportRequest& request = read.request;
    if (request.format != "wav" && request.format != "aiff")
        return refuse(code, message, errors::kForbidden, msg::kStemFormatValues);
    if (request.bitDepth != 16 && request.bitDepth != 24 && request.bitDepth != 32)
        return refuse(code, message, errors::kForbidden, msg::kBitDepthValues);
    // Low rates are the writer's business; a rate that is no rate at all is refused here.
    if (!(std::isfinite(request.sampleRate) && request.sampleRate > 0.0 && request.sampleRate <= kMaxExportRate))
        return refuse(code, message, errors::kForbidden, msg::kStemSampleRate);

    if (const char* refusal = resolveLength(ctx, read.lengthSamples, request))
        return refuse(code, message, errors::kForbidden, refusal);
    // Non-string ids are skipped; an absent, non-array or empty list means every track.
    std::set<std::string> filter;
    if (const json* ids = params.array("trackIds"))
        for (const json& id : *ids)
            if (id.is_string())
                filter.insert(id.get<std::string>());
    std::vector<OfflineContext::TrackName> selected;
    for (OfflineContext::TrackName& track : ctx.tracks())
        if (filter.empty() || filter.count(track.id) != 0)
            selected.push_back(std::move(track));
    if (selected.empty())
        return refuse(code, message, errors::kForbidden, msg::kNoTracksToExport);
    // The folder and every stem's file are checked before the first is written.
    if (checkOutputFolder(outDir) != FileReplacement::Status::ok)
        return refuse(code, message, errors::kWriteFailed, msg::kCannotOpenExport + outDir);
    // Every stem goes into the folder itself (a stem's name that is a link
    // to a file elsewhere is refused), so that one journal names them all.
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(selected.size()); ++i) {
        names.push_back(stemFileName(i + 1, selected[static_cast<std::size_t>(i)].name, request.format));
        const std::string path = outDir + "/" + names.back();
        if (checkWriteTarget(path) != FileReplacement::Status::ok || !writesInto(path, outDir))
            return refuse(code, message, errors::kWriteFailed, msg::kCannotOpenExport + path);
    }

    const auto pool = offlinePool();
    ExportWriter writer(*ctx.progress, pool.get());
    const int count = static_cast<int>(selected.size());
    json stems = json::array();
    json leftOut = json::array();
    // Each stem's file is synced while the next ones render; the files are
    // renamed onto their names only once every stem has rendered, so a failed
    // export leaves every target as it was.
    // The folders the job makes go again when it keeps nothing there; they
    // outlive `commits`, which removes the files it made.
    FolderCreation folders;
    StemCommits commits(kStemsCommitting);
    // No stem is written unless a start after a kill can remove what it left.
    if (!folders.make(outDir))
        return refuse(code, message, errors::kWriteFailed, msg::kCannotOpenExport + outDir + "/" + names.front());
    if (!commits.begin(outDir, names, code, message))
        return nullptr;
    request.journal = &commits.journal();
    for (int i = 0; i < count; ++i) {
        const OfflineContext::TrackName& track = selected[static_cast<std::size_t>(i)];
        ctx.progress->setStem(i + 1, count);
        ctx.progress->report("preparing", 0, 0, false);
        // Each stem gets graph and processors of its own, with only its track soloed
        // and only the tracks it can hear.
        std::shared_ptr<GraphSnapshot> graph = stemGraph(*ctx.buildFreshGraph(), track.id);
        mergeLeftOut(leftOut, leftOutPlugins(*graph));
        request.outPath = outDir + "/" + stemFileName(i + 1, track.name, request.format);
        std::unique_ptr<RenderedExport> rendered =
            writer.render(std::move(graph), ctx.sessionRate(), request, code, message);
        if (rendered == nullptr || !writer.verify(*rendered, code, message)) {
            // The stems before are dropped; an earlier one's failed sync is the export's failure.
            std::string earlierCode, earlierMessage;
            if (!commits.abandon(earlierCode, earlierMessage)) {
                code = std::move(earlierCode);
                message = std::move(earlierMessage);
            }
            return nullptr;
        }
        if (!commits.add(std::move(rendered), {{"trackId", track.id}, {"trackName", track.name}}))
            break; // an earlier file's sync failed: finish() tells
    }
    if (!commits.finish(stems, code, message))
        return nullptr; // no stem is under its name, and what was there before is back
    folders.keep();
    ctx.progress->setStem(0, 0);
    return {{"outDir", outDir}, {"stems", std::move(stems)}, {"leftOutPlugins", std::move(leftOut)}};
}

// The session as a render reads it: each read takes the core mutex for as long as it reads.
OfflineContext offlineContext(CommandContext& ctx) {
    Session& session = ctx.session;
    CommandServices& services = ctx.services;
    EngineControl& engine = ctx.engine();
    OfflineContext offline;
    offline.sessionRate = [&] {
        const auto lock = engine.lockCore();
        return session.sampleRate;
    };
    offline.sessionEnd = [&] {
        const auto lock = engine.lockCore();
        return sessionEndSample(session);
    };
    offline.tracks = [&] {
        const auto lock = engine.lockCore();
        std::vector<OfflineContext::TrackName> tracks;
        for (const TrackRecord& track : session.tracks)
            tracks.push_back({track.id, track.name});
        return tracks;
    };
    offline.buildFreshGraph = [&]() -> std::shared_ptr<const GraphSnapshot> {
        const auto lock = engine.lockCore();
        return services.buildFreshGraph();
    };
    offline.progress = &engine.renderProgress();
    return offline;
}

using Job = json (*)(const OfflineContext&, const bridge::Params&, std::string&, std::string&);

// Runs one render job as the command `method`. Sandboxed plugins of a render
// wait for each block while their host lives; blocks that still passed through
// unprocessed are reported after the job.
bool runJob(CommandContext& ctx, const char* method, Job job) {
    const std::uint64_t misses = ctx.services.sandboxMisses();
    json result = job(offlineContext(ctx), ctx.params, ctx.code, ctx.message);
    ctx.services.warnSandboxMisses(misses, method);
    return ctx.answer(std::move(result));
}

constexpr CommandRow kRows[] = {
    ownerCommand("offline", renderOffline, Frame::unlocked),
    ownerCommand("export", renderExport, Frame::unlocked),
    ownerCommand("exportStems", renderExportStems, Frame::unlocked),
};

} // namespace

bool renderOffline(CommandContext& ctx) { return runJob(ctx, "render.offline", offlineJob); }
bool renderExport(CommandContext& ctx) { return runJob(ctx, "render.export", exportJob); }
bool renderExportStems(CommandContext& ctx) { return runJob(ctx, "render.exportStems", stemsJob); }

CommandTable renderCommands() { return kRows; }

} // namespace quenlar::engine
