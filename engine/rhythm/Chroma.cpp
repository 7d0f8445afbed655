#include "engine/rhythm/Chroma.h"

#include "engine/model/AudioAsset.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace quenlar::engine {
namespace {

constexpr std::int64_t kWindow = 8192;
constexpr std::int64_t kMaxWindows = 64;
constexpr int kLowNote = 36;
constexpr int kNotes = 60; // MIDI notes 36..95

const std::array<double, kWindow>& hannWeights() {
    static const std::array<double, kWindow> weights = [] {
        std::array<double, kWindow> w{};
        for (std::int64_t j = 0; j < kWindow; ++j)
            w[static_cast<std::size_t>(j)] =
                0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / (kWindow - 1)));
        return w;
    }();
    return weights;
}

// The mono value at asset frame q: the channels' single-precision sum over the
// channel count; 0 outside the asset and from `end` on.
float monoAt(const AudioAsset& asset, int channels, std::int64_t q, std::int64_t end) {
    if (q < 0 || q >= asset.numFrames() || q >= end)
        return 0.0f;
    float sum = 0.0f;
    for (int c = 0; c < channels; ++c)
        sum += asset.channel(c)[q];
    return sum / static_cast<float>(channels);
}

// Adds each filter's power to its pitch class. The filters run side by side
// (one sample for all of them per step), each in exactly the order of its own
// recursion, so the results are those of sixty separate passes.
void addGoertzelPowers(const std::vector<float>& x, const std::array<double, kNotes>& coefficient, Chroma& out) {
    std::array<double, kNotes> s1{};
    std::array<double, kNotes> s2{};
    for (const float sample : x) {
        const double v = sample;
        for (int f = 0; f < kNotes; ++f) {
            const double s = v + coefficient[f] * s1[f] - s2[f];
            s2[f] = s1[f];
            s1[f] = s;
        }
    }
    for (int f = 0; f < kNotes; ++f) {
        const double power = s1[f] * s1[f] + s2[f] * s2[f] - coefficient[f] * s1[f] * s2[f];
        out[static_cast<std::size_t>((kLowNote + f) % 12)] += std::max(power, 0.0);
    }
}

} // namespace

Chroma audioChroma(const AudioAsset& asset, std::int64_t start, std::int64_t length, double sampleRate) {
    Chroma out{};
    const int channels = asset.numChannels();
    if (length < 1 || channels == 0)
        return out;
    std::int64_t windows = 1;
    std::int64_t hop = 0;
    if (length >= 2 * kWindow) {
        windows = std::min(length, kMaxWindows * kWindow) / kWindow;
        hop = (length - kWindow) / (windows - 1);
    }
    std::array<double, kNotes> coefficient{};
    for (int f = 0; f < kNotes; ++f) {
        const double hz = 440.0 * std::pow(2.0, static_cast<double>(kLowNote + f - 69) / 12.0);
        coefficient[f] = 2.0 * std::cos(2.0 * std::numbers::pi * hz / sampleRate);
    }
    const std::array<double, kWindow>& hann = hannWeights();
    const std::int64_t end = saturatingAdd(start, length);
    std::vector<float> x(static_cast<std::size_t>(kWindow));
    for (std::int64_t w = 0; w < windows; ++w) {
        const std::int64_t first = saturatingAdd(start, w * hop);
        for (std::int64_t j = 0; j < kWindow; ++j) {
            const auto i = static_cast<std::size_t>(j);
            x[i] = static_cast<float>(monoAt(asset, channels, saturatingAdd(first, j), end) * hann[i]);
        }
        addGoertzelPowers(x, coefficient, out);
    }
    return out;
}

double chromaTotal(const Chroma& chroma) { return std::accumulate(chroma.begin(), chroma.end(), 0.0); }

} // namespace quenlar::engine
