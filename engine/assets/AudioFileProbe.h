#pragma once
// Answers "session.probeAudioFiles": which of a list of files the engine can
// decode, with each readable file's channel count, own sample rate and length,
// the same figures the asset loader finds (AudioFileDecoder). Reads headers (and
// an MP3's packet headers, for its exact length), decodes nothing; a file only
// a child may decode (IsolatedDecodeCheck) is opened and measured by one, so a
// damaged file costs the child, never the engine. Touches no session state, no
// asset cache and no lock. Main thread.

#include <nlohmann/json.hpp>

#include <string>

namespace quenlar::engine {

class AudioFileProbe {
public:
    // {files: [...]} with one entry per string element of params.filePaths, in
    // order; "QNL-BRIDGE-0004" and an empty object when filePaths is no array.
    static nlohmann::json probe(const nlohmann::json& params, std::string& code, std::string& message);
};

} // namespace quenlar::engine
