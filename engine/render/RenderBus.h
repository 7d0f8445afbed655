#pragma once
// Part of the immutable playback graph, read by the mixer.

#include "engine/render/RenderSend.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

class IDsp;
struct AutomationCurve;
struct FaderRamp;
struct ChainSuspendState;

// One mix bus; members mean what the RenderTrack members of the same name mean.
struct RenderBus {
    std::string id;
    std::int32_t channels = 2;
    float gain = 1.0f;
    float pan = 0.0f;
    float panL = -1.0f;
    float panR = 1.0f;
    bool mute = false;
    std::int32_t outBus = -1;
    std::int32_t hwPair = -1;
    std::vector<RenderSend> sends;
    std::vector<std::shared_ptr<IDsp>> inserts;
    std::vector<std::int32_t> insertKeySources;
    std::vector<std::int32_t> insertKeyDelays;
    std::int64_t preroll = -1;
    // How far ahead of the block the audio entering the bus runs on the
    // timeline: the latency from its input to the output (its chain, the
    // buses after it and the master chain unless it ends at hardware).
    std::int64_t aheadSamples = 0;
    std::shared_ptr<const AutomationCurve> gainCurve;
    std::shared_ptr<const AutomationCurve> panCurve;
    std::shared_ptr<const AutomationCurve> panLCurve;
    std::shared_ptr<const AutomationCurve> panRCurve;
    std::shared_ptr<FaderRamp> ramp;
    std::shared_ptr<ChainSuspendState> suspend;
};

} // namespace quenlar::engine
