#include "engine/rhythm/OnsetDetector.h"

#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {
namespace {

constexpr std::int64_t kHop = 128;
constexpr std::int64_t kFrame = 512;
constexpr std::int64_t kBlocksPerFrame = kFrame / kHop;
constexpr std::int64_t kMinSpacing = 2048;
constexpr std::int64_t kMinLength = 640; // five frames

// Sum of squares of the mono values (the channels' single-precision sum) of
// the asset frames [from, to), clipped to the asset.
double monoEnergy(const AudioAsset& asset, std::int64_t from, std::int64_t to) {
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, asset.numFrames());
    const int channels = asset.numChannels();
    double e = 0.0;
    if (channels == 1) {
        const float* c0 = asset.channel(0);
        for (std::int64_t j = from; j < to; ++j) {
            const double v = c0[j];
            e += v * v;
        }
        return e;
    }
    if (channels == 2) {
        const float* c0 = asset.channel(0);
        const float* c1 = asset.channel(1);
        for (std::int64_t j = from; j < to; ++j) {
            const double v = c0[j] + c1[j];
            e += v * v;
        }
        return e;
    }
    for (std::int64_t j = from; j < to; ++j) {
        float m = 0.0f;
        for (int c = 0; c < channels; ++c)
            m += asset.channel(c)[j];
        const double v = m;
        e += v * v;
    }
    return e;
}

} // namespace

std::vector<std::int64_t> detectOnsets(const AudioAsset& asset, std::int64_t start, std::int64_t length,
                                       double sensitivity) {
    if (length < kFrame || asset.numChannels() == 0)
        return {};
    const std::int64_t n = length / kHop;
    // Frames from `live` on lie wholly past the asset's end, and frames before
    // `lead` wholly before its start: level 0, no rise. Only the frames between
    // are measured, so the work and memory follow the asset, not the range.
    const std::int64_t ahead = saturatingSub(asset.numFrames(), start);
    const std::int64_t live = ahead <= 0 ? 0 : std::min(n, (ahead - 1) / kHop + 1);
    const std::int64_t behind = saturatingSub(saturatingSub(0, start), kFrame);
    const std::int64_t lead = behind < 0 ? 0 : std::min(live, behind / kHop + 1);

    // Energy per 128-sample block from frame `lead` on; a frame's energy is that
    // of its four blocks. A frame may reach past the range into the rest of the asset.
    std::vector<double> blocks(static_cast<std::size_t>(live - lead + kBlocksPerFrame - 1));
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::int64_t from = start + kHop * (lead + static_cast<std::int64_t>(b));
        blocks[b] = monoEnergy(asset, from, from + kHop);
    }

    // Novelty: the rise of the level over the frame before (level before frame
    // `lead` is 0); novelty[k] is frame lead + k's.
    std::vector<float> novelty(static_cast<std::size_t>(live - lead));
    double noveltySum = 0.0;
    float previous = 0.0f;
    for (std::size_t i = 0; i < novelty.size(); ++i) {
        const double e = blocks[i] + blocks[i + 1] + blocks[i + 2] + blocks[i + 3];
        const float level = std::sqrt(static_cast<float>(e / static_cast<double>(kFrame)));
        novelty[i] = std::max(level - previous, 0.0f);
        noveltySum += novelty[i];
        previous = level;
    }
    const auto threshold =
        static_cast<float>(noveltySum / static_cast<double>(n) * 2.5 / std::max(sensitivity, 0.25));
    if (length < kMinLength)
        return {};
    const auto rise = [&](std::int64_t i) {
        return i >= lead && i < live ? novelty[static_cast<std::size_t>(i - lead)] : 0.0f;
    };

    std::vector<std::int64_t> onsets;
    for (std::int64_t i = std::max<std::int64_t>(2, lead); i <= std::min(n - 3, live - 1); ++i) {
        const float v = rise(i);
        // The threshold is 0 in digital silence; a frame must rise to count.
        if (v < threshold || v <= 0.0f)
            continue;
        if (v < rise(i - 2) || v < rise(i - 1) || v < rise(i + 1) || v < rise(i + 2))
            continue;
        const std::int64_t position = kHop * i;
        if (!onsets.empty() && position - onsets.back() < kMinSpacing)
            continue;
        onsets.push_back(position);
    }
    return onsets;
}

std::optional<double> estimateTempo(const std::vector<std::int64_t>& onsets, double sampleRate) {
    if (onsets.size() < 4)
        return std::nullopt;
    std::vector<std::int64_t> intervals;
    intervals.reserve(onsets.size() - 1);
    for (std::size_t i = 1; i < onsets.size(); ++i)
        intervals.push_back(onsets[i] - onsets[i - 1]);
    std::sort(intervals.begin(), intervals.end());
    const auto median = static_cast<double>(intervals[intervals.size() / 2]);
    double bpm = sampleRate * 60.0 / median;
    while (bpm < 60.0)
        bpm *= 2.0;
    while (bpm > 200.0)
        bpm /= 2.0;
    return bpm;
}

} // namespace quenlar::engine
