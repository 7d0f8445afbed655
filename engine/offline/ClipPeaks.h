#pragma once
// "session.getClipPeaks": a waveform overview of one audio clip.

#include "engine/model/Session.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quenlar::engine {

// The clip's asset in `buckets` equal slices of the clip's length (default
// 512, held to 16..4096): each slice's minimum and maximum, as a mono average
// of all channels (`peaks`) and for the first two channels (`channelPeaks`).
// Gain, fades and mute play no part. Main thread, core mutex held; reads only.
nlohmann::json clipPeaks(Session& session, const nlohmann::json& params, std::string& code, std::string& message);

// The smallest and largest value of one slice, both starting at 0 (so the
// minimum is never above 0 and the maximum never below), NaNs passed over: of
// the mono mean of all channels and of the first two channels.
struct SlicePeaks {
    float monoLow = 0.0f, monoHigh = 0.0f;
    float low[2] = {0.0f, 0.0f};
    float high[2] = {0.0f, 0.0f};
};

// The peaks of frames [s0, s1) of `numChannels` channels (none when s1 <= s0).
// The mono value of a frame is the sum of its channels in channel order, divided
// by max(numChannels, 1), all in single precision. Any thread; reads only.
SlicePeaks slicePeaks(const float* const* channels, int numChannels, std::int64_t s0, std::int64_t s1);

} // namespace quenlar::engine
