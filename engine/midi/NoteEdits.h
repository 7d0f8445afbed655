#pragma once
// MIDI clips, their notes and their controller events: the commands that make,
// edit, list and remove them. Main thread, with the core mutex held.

#include "engine/command/Command.h"

namespace quenlar::engine {

bool addMidiClip(CommandContext& ctx);
bool addNote(CommandContext& ctx);
bool updateNote(CommandContext& ctx);
bool removeNote(CommandContext& ctx);
bool addNotes(CommandContext& ctx);
bool updateNotes(CommandContext& ctx);
bool removeNotes(CommandContext& ctx);
bool getClipNotes(CommandContext& ctx);
bool addCc(CommandContext& ctx);
bool removeCc(CommandContext& ctx);

} // namespace quenlar::engine
