#pragma once
// What the clip-addressed MIDI and rhythm commands share: finding the MIDI clip
// a request names, reading optional numbers into integers, selecting notes and
// growing a clip over its notes. Main thread, with the core mutex held.

#include "engine/command/Command.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {

// The clip named by `clipId` when it is an active MIDI clip; null after
// ctx.fail() otherwise. `command` leads the refusal of a missing clipId.
ClipRecord* midiClipOf(CommandContext& ctx, const std::string& command);

// The track holding the clip of that id (active lanes only); null when none.
const TrackRecord* trackOfClip(const Session& session, const std::string& clipId);

// An optional number read into an integer: truncated toward zero and held to
// int64. `fallback` when absent; empty after ctx.fail() when present but not a
// number (the refusal names the command and the key).
std::optional<std::int64_t> optionalInteger(CommandContext& ctx, const std::string& command, const char* key,
                                            std::int64_t fallback);
// The same for a number kept as a double.
std::optional<double> optionalNumber(CommandContext& ctx, const std::string& command, const char* key,
                                     double fallback);

// The note limit of a clip (notesFit, engine/model/SessionRecords.h) for a
// command that would leave a clip holding `held` notes with `added` more: true
// when they fit; false after ctx.fail() ("QNL-SESSION-0006", the command's
// name and the limit) when they do not. Every command that adds notes asks it
// before its undo entry, so a refused request changes nothing.
bool admitNotes(CommandContext& ctx, const std::string& command, std::size_t held, std::size_t added);

// The notes a request selects (noteIds, fromSample, toSample, pitchLow,
// pitchHigh), as indices in clip order; empty after ctx.fail() when a present
// bound is not a number (`ok` is then false).
std::vector<std::size_t> selectNotes(CommandContext& ctx, const std::string& command, const ClipRecord& clip,
                                     bool& ok);

// Removes the notes at the given indices (a selectNotes result); the others keep their order.
void eraseNotes(ClipRecord& clip, const std::vector<std::size_t>& indices);

// The largest end (start + length) of the clip's notes, or its own length when larger.
std::int64_t coveringLength(const ClipRecord& clip);

// Velocity of each notes-array item that has one must be a number; the refusal
// text (led by `name`) of the first that is not, else empty.
std::string noteVelocityProblem(const json& notes, const std::string& name);

} // namespace quenlar::engine
