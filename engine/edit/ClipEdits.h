#pragma once
// Edits of one clip of a track's active clips: remove, move, split, trim,
// duplicate, gain, mute, fades, and healing a split.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool removeClip(CommandContext& ctx);
bool moveClip(CommandContext& ctx);
bool splitClip(CommandContext& ctx);
bool trimClip(CommandContext& ctx);
bool duplicateClip(CommandContext& ctx);
bool setClipGain(CommandContext& ctx);
bool setClipMuted(CommandContext& ctx);
bool setClipFades(CommandContext& ctx);
bool healClips(CommandContext& ctx);

} // namespace quenlar::engine
