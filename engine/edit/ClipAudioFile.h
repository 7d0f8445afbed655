#pragma once
// The audio files the edits write themselves (consolidated and reversed clips):
// clips rendered alone, as playback has them but without track gain, pan or
// processors, into a two-channel asset, and that asset written as a 32-bit
// float WAV file. Main thread, core mutex held.

#include "engine/command/Command.h"
#include "engine/render/RenderClip.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

struct AudioAsset;

// The clips (gains and fades as playback has them; muted ones stay silent)
// mixed over [start, start + n) into a new two-channel asset at `sampleRate`.
std::shared_ptr<AudioAsset> renderClipsAlone(std::vector<RenderClip> clips, std::int64_t start, std::int64_t n,
                                             double sampleRate);

// Writes the asset's two channels as a 32-bit float WAV file at `path` (its
// folder made first) without metadata, through a FileReplacement; false with
// "QNL-FILE-0003" set on ctx when the target is refused or the file cannot be
// opened, written, closed or renamed into place.
bool writeClipAudioFile(CommandContext& ctx, const AudioAsset& asset, const std::string& path);

} // namespace quenlar::engine
