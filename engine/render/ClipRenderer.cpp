// Real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/ClipRenderer.h"

#include "engine/model/AudioAsset.h"
#include "engine/render/MixKernels.h"
#include "engine/render/RenderTrack.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

float clipFadeGain(std::uint8_t curve, float x) noexcept {
    switch (curve) {
    case 1:
        return std::sin(x * 1.5707964f);
    case 2:
        return x * x * (3.0f - 2.0f * x);
    default:
        return x;
    }
}

namespace {

// Gain of clip sample j (timeline), fades included.
float sampleGain(const RenderClip& clip, std::int64_t j, std::int64_t clipEnd) noexcept {
    float g = 1.0f;
    // The fade-in position counts from the clip start: with fadeInSamples 4, the clip's samples
    // 0..3 get x = 0, 0.25, 0.5, 0.75.
    const std::int64_t off = j - clip.timelineStartSample;
    if (clip.fadeInSamples >= 1 && off < clip.fadeInSamples)
        g = clipFadeGain(clip.fadeInCurve, static_cast<float>(off) / static_cast<float>(clip.fadeInSamples));
    // rem counts the samples up to clipEnd, so the clip's last sample gets x = 1/fadeOutSamples,
    // not 0; where both fades cover j, their gains multiply.
    const std::int64_t rem = clipEnd - j;
    if (clip.fadeOutSamples >= 1 && rem <= clip.fadeOutSamples)
        g *= clipFadeGain(clip.fadeOutCurve, static_cast<float>(rem) / static_cast<float>(clip.fadeOutSamples));
    return g * clip.gain;
}

// Adds timeline samples [from, to) of one clip, all with playable source frames.
void renderRange(const RenderClip& clip, const AudioAsset& asset, bool monoTrack, std::int64_t from,
                 std::int64_t to, std::int64_t startSample, std::int64_t clipEnd, float* left,
                 float* right) noexcept {
    const int n = asset.numChannels();
    // Timeline sample j reads source frame srcBase + j.
    const std::int64_t srcBase = clip.sourceOffsetSamples - clip.timelineStartSample;
    // Samples outside both fade regions take the plain clip gain.
    const std::int64_t plainFrom =
        std::max(from, clip.fadeInSamples >= 1 ? clip.timelineStartSample + clip.fadeInSamples : from);
    // For a fade-out of F samples, plainTo is clipEnd − F; that sample still goes through
    // sampleGain, but it gets full fade gain because rem equals F there.
    const std::int64_t plainTo =
        std::min(to, clip.fadeOutSamples >= 1 ? clipEnd - clip.fadeOutSamples : to);

    if (monoTrack) {
        // On a mono track every asset channel is averaged (a stereo asset gives (L + R) / 2), and
        // that same value goes to each non-null side.
        const float scale = 1.0f / static_cast<float>(n);
        for (std::int64_t j = from; j < to; ++j) {
            const std::int64_t src = srcBase + j;
            const float g = (j >= plainFrom && j < plainTo) ? clip.gain : sampleGain(clip, j, clipEnd);
            float sum = 0.0f;
            for (int c = 0; c < n; ++c)
                sum += asset.channel(c)[src];
            const float v = scale * sum * g;
            const std::int64_t i = j - startSample;
            if (left != nullptr)
                left[i] += v;
            if (right != nullptr)
                right[i] += v;
        }
        return;
    }

    const float* srcL = asset.channel(0);
    // 1 % n makes a one-channel asset feed both sides from channel 0; channels past the second are
    // never read.
    const float* srcR = asset.channel(1 % n);
    const auto addFaded = [&](std::int64_t a, std::int64_t b) {
        for (std::int64_t j = a; j < b; ++j) {
            const std::int64_t src = srcBase + j;
            const float g = sampleGain(clip, j, clipEnd);
            const std::int64_t i = j - startSample;
            if (left != nullptr)
                left[i] += g * srcL[src];
            if (right != nullptr)
                right[i] += g * srcR[src];
        }
    };
    // An empty plain range means the whole range lies inside the fades, or the fades overlap, so
    // each sample needs its own gain.
    if (plainFrom >= plainTo) {
        addFaded(from, to);
        return;
    }
    addFaded(from, plainFrom);
    // The plain middle: a multiply-add over contiguous memory.
    const float g = clip.gain;
    const std::int64_t count = plainTo - plainFrom;
    // The non-null sides choose the kernel; output buffers are indexed from startSample, and
    // sources from srcBase.
    if (left != nullptr && right != nullptr)
        kernels::addScaledPair(left + (plainFrom - startSample), srcL + (srcBase + plainFrom),
                               right + (plainFrom - startSample), srcR + (srcBase + plainFrom), count, g);
    else if (left != nullptr)
        kernels::addScaled(left + (plainFrom - startSample), srcL + (srcBase + plainFrom), count, g);
    else if (right != nullptr)
        kernels::addScaled(right + (plainFrom - startSample), srcR + (srcBase + plainFrom), count, g);
    addFaded(plainTo, to);
}

} // namespace

void renderTrackClips(const RenderTrack& track, std::int64_t startSample, float* const* out,
                      std::int64_t numSamples) noexcept {
    float* left = out[0];
    float* right = out[1];
    if (left == nullptr && right == nullptr)
        return;
    const std::int64_t blockEnd = startSample + numSamples;
    for (const RenderClip& clip : track.clips) {
        const std::int64_t clipStart = clip.timelineStartSample;
        if (clipStart >= blockEnd)
            break; // clips are in ascending start order
        if (!clip.asset || clip.muted)
            continue;
        const std::int64_t clipEnd = clipStart + clip.lengthSamples;
        if (clipEnd <= startSample)
            continue;
        const AudioAsset& asset = *clip.asset;
        if (asset.numChannels() < 1)
            continue;
        // The overlap, narrowed to the samples whose source frame exists.
        const std::int64_t srcBase = clip.sourceOffsetSamples - clipStart;
        // Example: with clipStart 1000, sourceOffsetSamples 200 and 500 source frames, srcBase is
        // −800 and the source runs out at timeline 1300, so a 256-sample block at 1200 of a long
        // enough clip renders [1200, 1300). A negative sourceOffsetSamples lets −srcBase cut the
        // samples before source frame 0.
        const std::int64_t from = std::max({clipStart, startSample, -srcBase});
        const std::int64_t to = std::min({clipEnd, blockEnd, asset.numFrames() - srcBase});
        if (from >= to)
            continue;
        // Only a track with exactly one channel takes the averaged mono path; any other channel
        // count takes the stereo path.
        renderRange(clip, asset, track.channels == 1, from, to, startSample, clipEnd, left, right);
    }
}

} // namespace quenlar::engine
