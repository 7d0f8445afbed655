#pragma once
// Commands that change the project as a whole: its sample rate
// (SampleRateEdit.cpp), tempo, signature and tempo map, timecode frame rate
// and start, song metadata and video reference (ProjectSettingsEdits.cpp).

#include "engine/command/Command.h"

#include <cstdint>

namespace quenlar::engine {

// Moves the session to another rate: every clip, note, controller event,
// marker and automation point is rescaled, audio files and frozen renders are
// loaded again at the new rate and processors are made again. The tempo map,
// the video start, the start timecode and the transport keep their values.
bool setSampleRate(CommandContext& ctx);

bool setTempo(CommandContext& ctx);
bool setTempoPoint(CommandContext& ctx);
bool removeTempoPoint(CommandContext& ctx);
bool setFrameRate(CommandContext& ctx);
bool setStartTimecode(CommandContext& ctx);
bool setMetadata(CommandContext& ctx);
bool setVideo(CommandContext& ctx);

// A sample count at rate `from` as the count at rate `to`: value × to ÷ from,
// rounded to the nearest integer with halves away from zero, held to the
// engine's position range.
std::int64_t rescaleSamples(std::int64_t value, double from, double to);

} // namespace quenlar::engine
