// Real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/StripSum.h"

#include "engine/render/AutomationCurve.h"
#include "engine/render/MixKernels.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

// Samples whose gains are held on the stack at once (1 KiB).
constexpr std::int64_t kGainChunk = 256;

// Each knob (gain and all three pans) takes its automation curve's value at timeline sample s when
// the strip has a curve for it, and its static value otherwise.
float valueOr(const AutomationCurve* curve, float fixed, std::int64_t s) noexcept {
    return curve != nullptr ? curve->valueAt(s) : fixed;
}

// A silenced strip gets gain 0 at every sample whatever its gain curve says, so its output and its
// post-fader sends both fall silent.
float gainAt(const StripFaders& f, std::int64_t s) noexcept {
    return f.silenced ? 0.0f : valueOr(f.gainCurve, f.gain, s);
}

// Drops a send whose bus is -1, out of range or not above `above`; for example bus 3 from bus 3 is
// dropped, so a bus never feeds itself or an earlier bus.
bool reaches(const RenderSend& send, const SendTargets& targets) noexcept {
    return send.bus >= 0 && send.bus < targets.count && send.bus > targets.above;
}

// dst[i] += (gains[i] x k) x src[i].
void addPerSample(float* dst, const float* src, const float* gains, std::int64_t n, float k) noexcept {
    for (std::int64_t i = 0; i < n; ++i)
        dst[i] += gains[i] * k * src[i];
}

} // namespace

AutomatedSum sumAutomatedStrip(const StripFaders& f, const std::vector<RenderSend>& sends,
                               const SendTargets& targets, const float* inL, const float* inR, float* dstL,
                               float* dstR, std::int64_t position, std::int64_t n,
                               bool peaksNeedDestination) noexcept {
    AutomatedSum sum;
    // Set before the loop so that an empty block (n 0, no chunk runs) still reports the gain of
    // its first sample.
    sum.lastGain = gainAt(f, position);
    // The block runs in chunks of at most kGainChunk samples; for example n 600 gives chunks of
    // 256, 256 and 88. Each chunk's gains are kept here so that its post-fader sends reuse them.
    float gains[kGainChunk];
    for (std::int64_t start = 0; start < n; start += kGainChunk) {
        const std::int64_t m = std::min(kGainChunk, n - start);
        for (std::int64_t i = 0; i < m; ++i) {
            // s is the timeline sample, used for the curves; at is the index into this block's
            // buffers.
            const std::int64_t s = position + start + i;
            const std::int64_t at = start + i;
            const float gain = gainAt(f, s);
            gains[i] = gain;
            const float p = valueOr(f.panCurve, f.pan, s);
            if (f.dual) {
                // With dual pan, each output side mixes both inputs through the matrix. Both peaks
                // count here whether or not a destination is present.
                const PanMatrix mat = panMatrix(p, valueOr(f.panLCurve, f.panL, s), valueOr(f.panRCurve, f.panR, s));
                const float outL = gain * (mat.m00 * inL[at] + mat.m01 * inR[at]);
                const float outR = gain * (mat.m10 * inL[at] + mat.m11 * inR[at]);
                if (dstL != nullptr)
                    dstL[at] += outL;
                if (dstR != nullptr)
                    dstR[at] += outR;
                sum.peaks.left = std::max(sum.peaks.left, std::fabs(outL));
                sum.peaks.right = std::max(sum.peaks.right, std::fabs(outR));
            } else {
                const float outL = gain * leftGain(p) * inL[at];
                const float outR = gain * rightGain(p) * inR[at];
                if (dstL != nullptr)
                    dstL[at] += outL;
                if (dstR != nullptr)
                    dstR[at] += outR;
                // In balance mode, with peaksNeedDestination, a side whose destination is null
                // adds nothing to its peak.
                if (dstL != nullptr || !peaksNeedDestination)
                    sum.peaks.left = std::max(sum.peaks.left, std::fabs(outL));
                if (dstR != nullptr || !peaksNeedDestination)
                    sum.peaks.right = std::max(sum.peaks.right, std::fabs(outR));
            }
        }
        // Sends run after the chunk's output and read the same gains[i], so each send sample gets
        // the fader gain of the matching output sample. The bus pairs point at the block's start,
        // so they are offset by start.
        for (const RenderSend& send : sends) {
            if (!reaches(send, targets))
                continue;
            float* const* bus = targets.busPairs[send.bus];
            if (send.preFader) {
                // A pre-fader send ignores the fader and its curve: unity times the send gain, or
                // 0 when silenced.
                const float level = (f.silenced ? 0.0f : 1.0f) * send.gain;
                kernels::addScaled(bus[0] + start, inL + start, m, level);
                kernels::addScaled(bus[1] + start, inR + start, m, level);
            } else {
                addPerSample(bus[0] + start, inL + start, gains, m, send.gain);
                addPerSample(bus[1] + start, inR + start, gains, m, send.gain);
            }
        }
        // Since start < n, m is at least 1; after the last chunk this holds the gain of the
        // block's final sample.
        sum.lastGain = gains[m - 1];
    }
    return sum;
}

void addSteppedSends(const std::vector<RenderSend>& sends, const SendTargets& targets, const float* inL,
                     const float* inR, FaderStep step, bool silenced, std::int64_t first, std::int64_t n,
                     std::int64_t total, bool left, bool right) noexcept {
    for (const RenderSend& send : sends) {
        if (!reaches(send, targets))
            continue;
        float* const* bus = targets.busPairs[send.bus];
        // Both sides share one path. A side is skipped when it is not chosen or its input is null.
        const float* in[2] = {inL, inR};
        const bool side[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            if (!side[c] || in[c] == nullptr)
                continue;
            // The bus pairs point at the block's start while the inputs already point at sample
            // `first`, so only the destination is offset.
            float* dst = bus[c] + first;
            // A held fader (from equals to) scales by `to`. A moving fader hands the ramp its
            // start, its delta, the block length and `first`, so that a partial range takes its
            // place within the ramp.
            if (send.preFader)
                kernels::addScaled(dst, in[c], n, (silenced ? 0.0f : 1.0f) * send.gain);
            else if (step.from == step.to)
                kernels::addScaled(dst, in[c], n, step.to * send.gain);
            else
                kernels::addRampedFrom(dst, in[c], n, step.from, step.to - step.from, static_cast<float>(total),
                                       send.gain, first);
        }
    }
}

} // namespace quenlar::engine
