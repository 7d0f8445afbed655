#pragma once
// Note arrays as requests send them: checked, then appended to a clip.
// Main thread, with the core mutex held.

#include "engine/command/Command.h"

#include <string>

namespace quenlar::engine {

// Empty when notes is a non-empty array of objects with integer startSample,
// lengthSamples and pitch; otherwise the refusal message, led by name.
std::string validateNoteArray(const json& notes, const std::string& name);

// Appends checked notes with new "note" ids and clamped values, lengthens the
// clip to cover them and returns the new ids in order.
json appendNotes(ClipRecord& clip, const json& notes, CommandServices& services);

} // namespace quenlar::engine
