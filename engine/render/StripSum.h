#pragma once
// Real-time code (audio thread and mix workers): no lock, no allocation.
//
// How a strip (a track or a bus) reaches its destination and its sends: the
// pan law, and one fader gain per sample that the strip's output and its
// post-fader sends share. Every sample of a send gets the gain that the same
// sample of the strip's output gets, whatever the block it falls in, so a
// range mixes to the same samples in blocks of any size and from any start.

#include "engine/render/RenderSend.h"

#include <cstdint>
#include <vector>

namespace quenlar::engine {

struct AutomationCurve;

// A fader's gain at the start and at the end of a block; sample i of n gets
// from + (to - from) x (i + 1) / n, or `to` throughout when both are equal.
struct FaderStep {
    float from = 1.0f;
    float to = 1.0f;
};

struct StripPeaks {
    float left = 0.0f;
    float right = 0.0f;
};

// Balance factors of pan p: unity at the centre, the far side attenuated linearly.
inline float leftGain(float p) noexcept { return p > 0.0f ? 1.0f - p : 1.0f; }
inline float rightGain(float p) noexcept { return p < 0.0f ? 1.0f + p : 1.0f; }

// The dual-pan matrix of pan p, left pan pL and right pan pR.
struct PanMatrix {
    float m00, m01, m10, m11;
};

inline PanMatrix panMatrix(float p, float pL, float pR) noexcept {
    return {leftGain(p) * leftGain(pL), leftGain(p) * leftGain(pR), rightGain(p) * rightGain(pL),
            rightGain(p) * rightGain(pR)};
}

// A strip's fader values for one block: a curve (null without automation)
// or the static value, per knob.
struct StripFaders {
    const AutomationCurve* gainCurve = nullptr;
    const AutomationCurve* panCurve = nullptr;
    const AutomationCurve* panLCurve = nullptr;
    const AutomationCurve* panRCurve = nullptr;
    float gain = 1.0f;
    float pan = 0.0f;
    float panL = -1.0f;
    float panR = 1.0f;
    bool silenced = false; // muted, or silenced by solo: gain 0, pre-fader sends silent
    bool dual = false;     // dual pan (a stereo strip with left and right pans)

    bool automated() const noexcept {
        return gainCurve != nullptr || panCurve != nullptr || panLCurve != nullptr || panRCurve != nullptr;
    }
};

// The buses a strip's sends reach: bus k's pair is busPairs[k] for 0 <= k <
// count; a send reaches only buses above `above` (a track: -1; a bus: its own
// index, so sends go to later buses only). Others are dropped.
struct SendTargets {
    float* const* const* busPairs = nullptr;
    int count = 0;
    int above = -1;
};

struct AutomatedSum {
    StripPeaks peaks;
    float lastGain = 0.0f; // the gain of the block's last sample (of its first, for an empty block)
};

// An automated strip (StripFaders::automated) over one block starting at
// timeline sample `position`, sample by sample: its output by its pan law into
// (dstL, dstR) (a null side receives nothing), then its sends, each sample of
// a post-fader send at that sample's fader gain. Peaks are the largest
// |output| per side; with `peaksNeedDestination`, a balanced side counts only
// where its destination is present.
AutomatedSum sumAutomatedStrip(const StripFaders& faders, const std::vector<RenderSend>& sends,
                               const SendTargets& targets, const float* inL, const float* inR, float* dstL,
                               float* dstR, std::int64_t position, std::int64_t n,
                               bool peaksNeedDestination) noexcept;

// The sends of a strip whose fader moves by `step` over a block of `total`
// samples, for its samples first .. first + n - 1 (inL and inR point at sample
// `first`; the bus pairs at the block's start). A post-fader send follows the
// step as the strip's output does; a pre-fader one sends at unity, nothing
// when silenced. `left` and `right` choose the sides summed.
void addSteppedSends(const std::vector<RenderSend>& sends, const SendTargets& targets, const float* inL,
                     const float* inR, FaderStep step, bool silenced, std::int64_t first, std::int64_t n,
                     std::int64_t total, bool left = true, bool right = true) noexcept;

} // namespace quenlar::engine
