#pragma once
// A track's instrument and its MIDI output: assigning an instrument, setting and
// reading its live parameters, and switching the track's MIDI output. Main
// thread, with the core mutex held.

#include "engine/command/Command.h"

namespace quenlar::engine {

// The checks and preparation shared with "session.addTrack". A built-in
// instrument type must make an instrument; `params` gets its default values.
// Other values (empty, "plugin:...") pass unchanged.
bool builtInInstrumentParams(CommandContext& ctx, const std::string& instrument, json& params);
// A "plugin:" instrument: with background loading it must be in the plugin
// database (the next build queues its load); without, it is made now into
// `made` for the live key `key`. Other values pass. False after ctx.fail().
bool preparePluginInstrument(CommandContext& ctx, const std::string& key, const std::string& instrument,
                             std::shared_ptr<IDsp>& made);

bool setTrackInstrument(CommandContext& ctx);
bool setInstrumentParam(CommandContext& ctx);
bool getInstrumentState(CommandContext& ctx);
bool setTrackMidiOut(CommandContext& ctx);

} // namespace quenlar::engine
