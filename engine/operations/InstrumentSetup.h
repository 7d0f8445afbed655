#pragma once
// Checking and preparing a track's instrument, shared by assigning one
// ("midi.setTrackInstrument") and by adding a track with one ("session.addTrack").
// Main thread, with the core mutex held.

#include "engine/command/Command.h"

#include <memory>
#include <string>

namespace quenlar::engine {

class IDsp;

// A built-in instrument type must make an instrument; `params` gets its default
// values. Other values (empty, "plugin:...") pass unchanged.
bool builtInInstrumentParams(CommandContext& ctx, const std::string& instrument, json& params);
// A "plugin:" instrument: with background loading it must be in the plugin
// database (the next build queues its load); without, it is made now into
// `made` for the live key `key`. Other values pass. False after ctx.fail().
bool preparePluginInstrument(CommandContext& ctx, const std::string& key, const std::string& instrument,
                             std::shared_ptr<IDsp>& made);

} // namespace quenlar::engine
