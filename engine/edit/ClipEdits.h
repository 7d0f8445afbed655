#pragma once
// Edits of one clip of a track's active clips: remove, move, split, trim,
// duplicate, gain, mute, fades, healing a split, and crossfading two neighbours.

#include "engine/command/Command.h"

namespace quenlar::engine {

// The clip a command addresses by `clipId` among the tracks' active clips (first
// match in track and list order), or null after the refusal ("<name> requires
// clipId: string.", "Unknown clip: <id>").
ClipRecord* lookupClip(CommandContext& ctx, ClipRef& ref);

bool removeClip(CommandContext& ctx);
bool moveClip(CommandContext& ctx);
bool splitClip(CommandContext& ctx);
bool trimClip(CommandContext& ctx);
bool duplicateClip(CommandContext& ctx);
bool setClipGain(CommandContext& ctx);
bool setClipMuted(CommandContext& ctx);
bool setClipFades(CommandContext& ctx);
bool healClips(CommandContext& ctx);
bool crossfadeClips(CommandContext& ctx);

} // namespace quenlar::engine
