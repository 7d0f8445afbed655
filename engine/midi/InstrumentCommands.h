#pragma once
// A track's instrument and its MIDI output: assigning an instrument, setting and
// reading its live parameters, and switching the track's MIDI output. Main
// thread, with the core mutex held.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool setTrackInstrument(CommandContext& ctx);
bool setInstrumentParam(CommandContext& ctx);
bool getInstrumentState(CommandContext& ctx);
bool setTrackMidiOut(CommandContext& ctx);

} // namespace quenlar::engine
