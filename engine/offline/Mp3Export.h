#pragma once
// MP3 files: a 16-bit WAV export encoded by the external `lame` program.

#include "engine/offline/ExportWriter.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quenlar::engine {

// The encoder to run: QUENLAR_LAME_PATH when set (even empty: then it must name
// a file, else none), otherwise the first of the usual install locations that
// exists. Empty when there is none. Reads the environment on every call.
std::string findLameBinary();

// Samples per frame of the first MPEG audio frame in the file (after an ID3v2
// tag): 384 for Layer I, 1152 for Layer II and for MPEG-1 Layer III, 576 for
// MPEG-2 and 2.5 Layer III. 0 when no frame header is found near the start.
int mp3FrameSamples(const std::string& path);

// Whether an MP3 file reads back as a stereo file at sampleRate (within 1.0)
// whose length lies within 5000 frames of `frames`.
bool verifyMp3File(const std::string& path, double sampleRate, std::int64_t frames);

// Exports request's range as MP3 at bitrateKbps: a 16-bit dithered WAV through
// `writer` into a temporary sibling, `lame` on it, verification, one rename onto
// the target. The reply is the WAV export's with outPath, format "mp3" and
// bitrateKbps; null with the code and message set on failure, and then no
// temporary file remains and the target is untouched. Main thread.
nlohmann::json exportMp3(ExportWriter& writer, RenderProgress& progress, std::shared_ptr<const GraphSnapshot> graph,
                         double sessionRate, const ExportRequest& request, int bitrateKbps, std::string& code,
                         std::string& message);

} // namespace quenlar::engine
