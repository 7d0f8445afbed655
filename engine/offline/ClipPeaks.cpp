#include "engine/offline/ClipPeaks.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/model/AudioAsset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace quenlar::engine {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kDefaultBuckets = 512;
constexpr std::int64_t kMinBuckets = 16;
constexpr std::int64_t kMaxBuckets = 4096;

constexpr const char* kRequires = "getClipPeaks requires clipId: string.";
constexpr const char* kBucketsType = "getClipPeaks buckets must be a number.";
constexpr const char* kUnknownClip = "Unknown clip: ";

// Three decimals, halves away from zero, in single precision.
double threeDecimals(float x) { return static_cast<double>(std::round(x * 1000.0f) / 1000.0f); }

// Minimum and maximum of one slice, both starting at 0.
struct Range {
    float low = 0.0f;
    float high = 0.0f;
    void take(float x) {
        low = std::min(low, x);
        high = std::max(high, x);
    }
    void append(json& to) const {
        to.push_back(threeDecimals(low));
        to.push_back(threeDecimals(high));
    }
};

json refuse(std::string& code, std::string& message, const char* errorCode, std::string text) {
    code = errorCode;
    message = std::move(text);
    return nullptr;
}

} // namespace

json clipPeaks(Session& session, const json& params, std::string& code, std::string& message) {
    const bridge::Params p(params);
    const json* clipId = p.string("clipId");
    if (!params.is_object() || clipId == nullptr)
        return refuse(code, message, errors::kBadParams, kRequires);
    std::int64_t buckets = kDefaultBuckets;
    if (p.has("buckets")) {
        // Any number, its fraction cut off; huge ones are held to the limit below.
        const json* value = p.number("buckets");
        if (value == nullptr)
            return refuse(code, message, errors::kBadParams, kBucketsType);
        const double d = value->get<double>();
        buckets = d >= static_cast<double>(kMaxBuckets) ? kMaxBuckets : static_cast<std::int64_t>(std::max(d, 0.0));
    }
    buckets = std::clamp(buckets, kMinBuckets, kMaxBuckets);

    const std::string id = clipId->get<std::string>();
    const ClipRecord* clip = findClipAnyLane(session, id);
    if (clip == nullptr)
        return refuse(code, message, errors::kUnknownId, kUnknownClip + id);
    if (clip->kind == "midi" || !clip->asset)
        return {{"clipId", id}, {"buckets", 0}, {"peaks", json::array()}};

    const AudioAsset& asset = *clip->asset;
    const int channels = asset.numChannels();
    const int shown = std::min(channels, 2);
    const std::int64_t frames = asset.numFrames();
    const std::int64_t length = std::max<std::int64_t>(1, clip->lengthSamples);
    const std::int64_t offset = clip->sourceOffsetSamples;
    const double step = static_cast<double>(length) / static_cast<double>(buckets);
    std::vector<const float*> data(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
        data[static_cast<std::size_t>(c)] = asset.channel(c);
    const float divisor = static_cast<float>(std::max(channels, 1));

    json peaks = json::array();
    std::array<json, 2> perChannel = {json::array(), json::array()};
    for (std::int64_t b = 0; b < buckets; ++b) {
        const std::int64_t s0 = std::max<std::int64_t>(0, offset + static_cast<std::int64_t>(step * static_cast<double>(b)));
        const std::int64_t s1 = std::min(offset + static_cast<std::int64_t>(step * static_cast<double>(b + 1)), frames);
        Range mono;
        std::array<Range, 2> channel;
        for (std::int64_t i = s0; i < s1; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += data[static_cast<std::size_t>(c)][i];
            mono.take(sum / divisor);
            for (int c = 0; c < shown; ++c)
                channel[static_cast<std::size_t>(c)].take(data[static_cast<std::size_t>(c)][i]);
        }
        mono.append(peaks);
        for (int c = 0; c < shown; ++c)
            channel[static_cast<std::size_t>(c)].append(perChannel[static_cast<std::size_t>(c)]);
    }
    json channelPeaks = json::array();
    for (int c = 0; c < shown; ++c)
        channelPeaks.push_back(std::move(perChannel[static_cast<std::size_t>(c)]));
    return {{"clipId", id},
            {"buckets", buckets},
            {"peaks", std::move(peaks)},
            {"channels", shown},
            {"channelPeaks", std::move(channelPeaks)}};
}

} // namespace quenlar::engine
