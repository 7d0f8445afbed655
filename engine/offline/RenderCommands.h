#pragma once
// The render family: "render.offline", "render.export" and "render.exportStems",
// free functions over the session and the owner's offline jobs, and the table the
// dispatcher routes "render." + name from. They run in the unlocked frame: each
// takes the core mutex only while it reads the session or builds its graph, so
// rendering, writing and encoding run without it. Main thread.

#include "engine/command/Command.h"

#include <string>

namespace quenlar::engine {

// "render.offline": the range at the session rate into a 32-bit float WAV file,
// written in place.
bool renderOffline(CommandContext& ctx);

// "render.export": the range as a WAV, AIFF or MP3 file at any rate, through the
// export writer.
bool renderExport(CommandContext& ctx);

// "render.exportStems": one file per selected track, each the session rendered
// with only that track soloed, through the export writer.
bool renderExportStems(CommandContext& ctx);

CommandTable renderCommands();

// A stem's file name: the number as "%02d-", the track name with every byte
// that is not an ASCII letter or digit replaced by "-" ("track" when empty), ".", format.
// The name part is cut so that the whole stays within the 255-byte file-name
// limit (a track name may be 256 bytes); the number keeps cut names apart.
std::string stemFileName(int number, const std::string& trackName, const std::string& format);

} // namespace quenlar::engine
