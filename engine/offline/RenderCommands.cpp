#include "engine/offline/RenderCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonNumbers.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/offline/CheckedFileStream.h"
#include "engine/offline/ExportWriter.h"
#include "engine/offline/Mp3Export.h"
#include "engine/offline/OfflineMessages.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/RenderProgress.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace quenlar::engine {

namespace {

namespace msg = offline_msg;
using json = nlohmann::json;

constexpr int kOfflineBlock = 512;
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

// An optional member: absent leaves `out` as it is; present with the wrong JSON type is false.
template <typename Read>
bool optional(const json& params, const char* key, Read read) {
    const auto it = params.find(key);
    return it == params.end() || read(*it);
}

} // namespace

json renderOffline(const OfflineContext& ctx, const json& params, std::string& code, std::string& message) {
    std::int64_t startSample = 0;
    std::int64_t lengthSamples = 0;
    if (!params.is_object() || !params.contains("outPath") || !params["outPath"].is_string() ||
        !params.contains("startSample") || !bridge::readInt64(params["startSample"], startSample) ||
        !params.contains("lengthSamples") || !bridge::readInt64(params["lengthSamples"], lengthSamples) ||
        lengthSamples < 1)
        return refuse(code, message, errors::kBadParams, msg::kRenderOfflineRequires);
    const std::string outPath = params["outPath"].get<std::string>();

    const double sessionRate = ctx.sessionRate();
    double sampleRate = sessionRate;
    if (!optional(params, "sampleRate", [&](const json& v) {
            if (!v.is_number())
                return false;
            sampleRate = v.get<double>();
            return true;
        }))
        return refuse(code, message, errors::kBadParams, msg::kRenderOfflineSampleRateType);
    if (std::abs(sampleRate - sessionRate) > 1e-9)
        return refuse(code, message, errors::kForbidden,
                      msg::kOfflineRatePrefix + std::to_string(static_cast<std::int64_t>(sessionRate)) +
                          msg::kOfflineRateSuffix);

    // Written in place: the old file goes first.
    makeParentDirectory(outPath);
    std::remove(outPath.c_str());
    auto failed = std::make_shared<bool>(false);
    auto stream = std::make_unique<CheckedFileStream>(outPath, failed);
    if (!stream->opened())
        return refuse(code, message, errors::kWriteFailed, msg::kCannotOpenOutput + outPath);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, 2, 32, juce::StringPairArray(), 0));
    if (writer == nullptr)
        return refuse(code, message, errors::kWriteFailed, msg::kCannotCreateWav);
    stream.release(); // the writer owns it now

    const auto pool = offlinePool();
    OfflineMixer mixer(ctx.buildFreshGraph(), kOfflineBlock, pool.get());
    std::vector<float> left(kOfflineBlock), right(kOfflineBlock);
    const float* channels[2] = {left.data(), right.data()};
    float peak = 0.0f;

    ctx.progress->setStem(0, 0);
    ctx.progress->report("rendering", 0, lengthSamples, false);
    for (std::int64_t done = 0; done < lengthSamples;) {
        const int n = static_cast<int>(std::min<std::int64_t>(kOfflineBlock, lengthSamples - done));
        mixer.mix(startSample + done, n, left.data(), right.data());
        for (int i = 0; i < n; ++i)
            peak = std::max({peak, std::abs(left[static_cast<std::size_t>(i)]),
                             std::abs(right[static_cast<std::size_t>(i)])});
        if (!writer->writeFromFloatArrays(channels, 2, n) || *failed)
            return refuse(code, message, errors::kWriteFailed, msg::kWavWriteFailed);
        done += n;
        // The last block closes the phase: it is always reported.
        ctx.progress->report("rendering", done, lengthSamples, done < lengthSamples);
    }
    // Completing the file (header, last buffer, sync) can fail too: that is no success.
    const bool flushed = writer->flush();
    writer.reset();
    if (!flushed || *failed)
        return refuse(code, message, errors::kWriteFailed, msg::kWavFinishFailed);

    return {{"outPath", outPath},
            {"samplesWritten", lengthSamples},
            {"channels", 2},
            {"sampleRate", sampleRate},
            {"peak", peak}};
}

json renderExport(const OfflineContext& ctx, const json& params, std::string& code, std::string& message) {
    if (!params.is_object() || !params.contains("outPath") || !params["outPath"].is_string())
        return refuse(code, message, errors::kBadParams, msg::kRenderExportRequires);

    ExportRequest request;
    request.outPath = params["outPath"].get<std::string>();
    request.format = "wav";
    request.sampleRate = ctx.sessionRate();
    std::int64_t bitDepth = 24;
    std::int64_t lengthSamples = 0;
    std::int64_t bitrate = 320;
    std::optional<bool> dither;
    const auto integer = [](std::int64_t& out) { return [&out](const json& v) { return bridge::readInt64(v, out); }; };
    const auto text = [](std::string& out) {
        return [&out](const json& v) {
            if (v.is_string())
                out = v.get<std::string>();
            return v.is_string();
        };
    };
    const auto number = [](double& out) {
        return [&out](const json& v) {
            if (v.is_number())
                out = v.get<double>();
            return v.is_number();
        };
    };
    const auto boolean = [](std::optional<bool>& out) {
        return [&out](const json& v) {
            if (v.is_boolean())
                out = v.get<bool>();
            return v.is_boolean();
        };
    };
    const bool typesOk = optional(params, "format", text(request.format)) &&
                         optional(params, "bitDepth", integer(bitDepth)) &&
                         optional(params, "sampleRate", number(request.sampleRate)) &&
                         optional(params, "dither", boolean(dither)) &&
                         optional(params, "startSample", integer(request.startSample)) &&
                         optional(params, "lengthSamples", integer(lengthSamples)) &&
                         optional(params, "bitrateKbps", integer(bitrate));
    if (!typesOk)
        return refuse(code, message, errors::kBadParams, msg::kRenderExportTypes);
    request.dither = dither.value_or(bitDepth < 32);

    const bool mp3 = request.format == "mp3";
    if (request.format != "wav" && request.format != "aiff" && !mp3)
        return refuse(code, message, errors::kForbidden, msg::kFormatValues);
    if (bitDepth != 16 && bitDepth != 24 && bitDepth != 32)
        return refuse(code, message, errors::kForbidden, msg::kBitDepthValues);
    request.bitDepth = static_cast<int>(bitDepth);
    if (request.format == "aiff" && bitDepth == 32)
        return refuse(code, message, errors::kForbidden, msg::kAiffBitDepth);
    if (!(request.sampleRate >= kMinExportRate && request.sampleRate <= kMaxExportRate))
        return refuse(code, message, errors::kForbidden, msg::kSampleRateRange);

    ctx.progress->setStem(0, 0);
    ctx.progress->report("preparing", 0, 0, false);
    if (lengthSamples < 1) {
        const std::int64_t end = ctx.sessionEnd();
        if (request.startSample >= end)
            return refuse(code, message, errors::kForbidden, msg::kNothingToExport);
        lengthSamples = end - request.startSample;
    }
    request.lengthSamples = lengthSamples;
    std::shared_ptr<const GraphSnapshot> graph = ctx.buildFreshGraph();
    const double sessionRate = ctx.sessionRate();

    const auto pool = offlinePool();
    ExportWriter writer(*ctx.progress, pool.get());
    if (!mp3)
        return writer.write(std::move(graph), sessionRate, request, code, message);
    if (bitrate != 128 && bitrate != 192 && bitrate != 256 && bitrate != 320)
        return refuse(code, message, errors::kForbidden, msg::kBitrateValues);
    return exportMp3(writer, *ctx.progress, std::move(graph), sessionRate, request, static_cast<int>(bitrate), code,
                     message);
}

} // namespace quenlar::engine
