/*
 * Answers getClipPeaks. The params are checked, the clip is looked up in any lane, and its length
 * is cut into buckets. For each bucket, scanSlice folds the source frames into a minimum and
 * maximum, eight frames per vector step and the rest one at a time. Each bucket adds a low-high
 * pair, rounded to three decimals, to the mono array and to one array per shown channel. Refusals
 * set code and message and return null JSON.
 */
#include "engine/offline/ClipPeaks.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/dsp/KernelPath.h"
#include "engine/model/AudioAsset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// Low is pushed before high, so each array holds two entries per bucket: 1024 for the default 512
// buckets.
void append(json& to, float low, float high) {
    to.push_back(threeDecimals(low));
    to.push_back(threeDecimals(high));
}

// Eight frames at a time; lane j keeps the peaks of the frames j, j + 8, ...
// A value replaces a lane's minimum only when strictly below it (its maximum
// only when strictly above), as the one-frame-at-a-time fold does, so NaNs never
// enter and a -0 never replaces the starting 0: folding the lanes afterwards
// gives exactly the peaks of that fold.
// Eight-lane values never cross a call that is not inlined, so the vector ABI does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float F8 __attribute__((vector_size(32)));

// Copying through memcpy lets the eight floats start at any address, so the channel pointers need
// no alignment.
QUENLAR_KERNEL_BODY F8 load8(const float* p) {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
QUENLAR_KERNEL_BODY void lower(F8& low, F8 v) { low = v < low ? v : low; }
QUENLAR_KERNEL_BODY void raise(F8& high, F8 v) { high = high < v ? v : high; }
QUENLAR_KERNEL_BODY void lower(float& low, float v) { low = v < low ? v : low; }
QUENLAR_KERNEL_BODY void raise(float& high, float v) { high = high < v ? v : high; }

QUENLAR_KERNEL_BODY SlicePeaks scanSlice(const float* const* channels, int numChannels, std::int64_t s0,
                                         std::int64_t s1) {
    // With zero channels the divisor is 1 rather than 0, and the mono sums stay 0.
    const int shown = std::min(numChannels, 2);
    const float divisor = static_cast<float>(std::max(numChannels, 1));
    const F8 zero = {};
    F8 monoLow = zero, monoHigh = zero;
    F8 low[2] = {zero, zero}, high[2] = {zero, zero};
    std::int64_t i = s0;
    // The vector loop takes whole groups of eight starting at s0, and the rest is done one frame
    // at a time. For s0 = 3 and s1 = 20, the vector loop covers frames 3..18 and frame 19 is
    // scalar.
    for (; i + 8 <= s1; i += 8) {
        F8 sum = zero;
        for (int c = 0; c < numChannels; ++c)
            sum += load8(channels[c] + i);
        // Each lane is summed in channel order and divided once, the same steps the scalar tail
        // takes, so both paths give the same mono value.
        const F8 mono = sum / divisor;
        lower(monoLow, mono);
        raise(monoHigh, mono);
        for (int c = 0; c < shown; ++c) {
            const F8 v = load8(channels[c] + i);
            lower(low[c], v);
            raise(high[c], v);
        }
    }
    SlicePeaks peaks;
    // The eight lanes fold into the SlicePeaks defaults of 0 with the same strict comparisons.
    for (int lane = 0; lane < 8; ++lane) {
        lower(peaks.monoLow, monoLow[lane]);
        raise(peaks.monoHigh, monoHigh[lane]);
        for (int c = 0; c < shown; ++c) {
            lower(peaks.low[c], low[c][lane]);
            raise(peaks.high[c], high[c][lane]);
        }
    }
    for (; i < s1; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < numChannels; ++c)
            sum += channels[c][i];
        lower(peaks.monoLow, sum / divisor);
        raise(peaks.monoHigh, sum / divisor);
        for (int c = 0; c < shown; ++c) {
            lower(peaks.low[c], channels[c][i]);
            raise(peaks.high[c], channels[c][i]);
        }
    }
    return peaks;
}

// Every refusal leaves clipPeaks through here, as a null reply with code and message set.
json refuse(std::string& code, std::string& message, const char* errorCode, std::string text) {
    code = errorCode;
    message = std::move(text);
    return nullptr;
}

} // namespace

SlicePeaks slicePeaks(const float* const* channels, int numChannels, std::int64_t s0, std::int64_t s1) {
    return inKernelForm<scanSlice>(channels, numChannels, s0, s1);
}

json clipPeaks(Session& session, const json& params, std::string& code, std::string& message) {
    const bridge::Params p(params);
    const json* clipId = p.string("clipId");
    // Params that are not an object, or that lack a string clipId, are refused.
    if (!params.is_object() || clipId == nullptr)
        return refuse(code, message, errors::kBadParams, kRequires);
    std::int64_t buckets = kDefaultBuckets;
    if (p.has("buckets")) {
        // Any number, its fraction cut off; huge ones are held to the limit below.
        const json* value = p.number("buckets");
        if (value == nullptr)
            return refuse(code, message, errors::kBadParams, kBucketsType);
        const double d = value->get<double>();
        // Values of 4096 or more go straight to the limit, so a huge double is never cast to an
        // integer. Negatives become 0, which the clamp then raises to 16, and a fraction is cut
        // off: 100.9 becomes 100.
        buckets = d >= static_cast<double>(kMaxBuckets) ? kMaxBuckets : static_cast<std::int64_t>(std::max(d, 0.0));
    }
    buckets = std::clamp(buckets, kMinBuckets, kMaxBuckets);

    const std::string id = clipId->get<std::string>();
    const ClipRecord* clip = findClipAnyLane(session, id);
    if (clip == nullptr)
        return refuse(code, message, errors::kUnknownId, kUnknownClip + id);
    // MIDI clips and clips without an asset answer with zero buckets, an empty peaks array and no
    // channel fields.
    if (clip->kind == "midi" || !clip->asset)
        return {{"clipId", id}, {"buckets", 0}, {"peaks", json::array()}};

    const AudioAsset& asset = *clip->asset;
    const int channels = asset.numChannels();
    const int shown = std::min(channels, 2);
    const std::int64_t frames = asset.numFrames();
    // The length is at least 1, so the step is positive, but it may be fractional. Example: length
    // 1000 over 512 buckets gives a step of 1.953, so bucket 0 is [offset, offset + 1) and bucket
    // 1 is [offset + 1, offset + 3). A clip shorter than its bucket count leaves some buckets
    // empty, and those read 0, 0.
    const std::int64_t length = std::max<std::int64_t>(1, clip->lengthSamples);
    const std::int64_t offset = clip->sourceOffsetSamples;
    const double step = static_cast<double>(length) / static_cast<double>(buckets);
    std::vector<const float*> data(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
        data[static_cast<std::size_t>(c)] = asset.channel(c);

    json peaks = json::array();
    std::array<json, 2> perChannel = {json::array(), json::array()};
    for (std::int64_t b = 0; b < buckets; ++b) {
        // Frames before 0 and from the asset's end on are cut off. A bucket lying past the asset's
        // end has s1 <= s0, scans nothing and reads 0, 0.
        const std::int64_t s0 = std::max<std::int64_t>(0, offset + static_cast<std::int64_t>(step * static_cast<double>(b)));
        const std::int64_t s1 = std::min(offset + static_cast<std::int64_t>(step * static_cast<double>(b + 1)), frames);
        const SlicePeaks slice = slicePeaks(data.data(), channels, s0, s1);
        append(peaks, slice.monoLow, slice.monoHigh);
        for (int c = 0; c < shown; ++c)
            append(perChannel[static_cast<std::size_t>(c)], slice.low[c], slice.high[c]);
    }
    // Only the shown channels' arrays are sent: a mono asset sends one, and the channels field
    // says how many.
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
