#pragma once
// The session's notes as one Standard MIDI File (format 0, one track, 960
// ticks per quarter note) with its tempo changes and time signature. Built in
// memory from the Session value, then written in one go. Main thread, with the
// core mutex held.

#include "engine/model/Session.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlar::engine {

struct CommandContext;

inline constexpr int kMidiFileTicksPerQuarter = 960;

// The tick of a session sample position through the session's tempo map,
// rounded to the nearest tick.
std::int64_t midiTick(const Session& session, std::int64_t position);

// The file's bytes; `noteEvents` gets the number of note events (two per note).
std::vector<std::uint8_t> buildMidiFile(const Session& session, std::size_t& noteEvents);

// "session.exportMidi": writes the file at params.outPath and answers {outPath,
// events, bytes}; null with code and message set on failure.
nlohmann::json exportMidiFile(const Session& session, const nlohmann::json& params, std::string& code,
                              std::string& message);
// The same as the MIDI family's command: the file's answer is the whole reply.
bool exportMidi(CommandContext& ctx);

} // namespace quenlar::engine
