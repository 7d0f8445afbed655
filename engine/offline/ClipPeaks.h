#pragma once
// "session.getClipPeaks": a waveform overview of one audio clip.

#include "engine/model/Session.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quenlar::engine {

// The clip's asset in `buckets` equal slices of the clip's length (default
// 512, held to 16..4096): each slice's minimum and maximum, as a mono average
// of all channels (`peaks`) and for the first two channels (`channelPeaks`).
// Gain, fades and mute play no part. Main thread, core mutex held; reads only.
nlohmann::json clipPeaks(Session& session, const nlohmann::json& params, std::string& code, std::string& message);

} // namespace quenlar::engine
