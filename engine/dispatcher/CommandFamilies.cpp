/*
 * Lists each command family as a method prefix with its row table. The two MIDI device families
 * also carry a prefix for their unknown-method messages. commandFamilies hands the list out.
 */
#include "engine/dispatcher/CommandFamilies.h"

#include "bridge/ErrorCodes.h"
#include "engine/analysis/AnalysisCommands.h"
#include "engine/dispatcher/DispatcherMessages.h"
#include "engine/edit/EditCommands.h"
#include "engine/edit/HistoryCommands.h"
#include "engine/freeze/FreezeCommands.h"
#include "engine/midi/MidiCommands.h"
#include "engine/midi/MidiDeviceCommands.h"
#include "engine/offline/RenderCommands.h"
#include "engine/plugins/PluginCommands.h"
#include "engine/project/FileCommands.h"
#include "engine/rhythm/RhythmCommands.h"
#include "engine/session/SessionCommands.h"
#include "engine/transport/TransportCommands.h"

namespace quenlar::engine {
namespace {

// Several tables share the "session." prefix, so a prefix alone does not pick one table.
const CommandFamily kFamilies[] = {
    {"session.", editCommands},
    {"session.", midiCommands},
    {"session.", rhythmCommands},
    {"session.", freezeCommands},
    {"session.", sessionCommands},
    {"transport.", transportCommands},
    {"render.", renderCommands},
    {"analysis.", analysisCommands},
    {"edit.", historyCommands},
    {"session.", fileCommands},
    {"midiin.", midiInCommands, dispatcher_msg::kUnknownMidiInMethodPrefix},
    {"midiout.", midiOutCommands, dispatcher_msg::kUnknownMidiOutMethodPrefix},
    {"plugins.", pluginCommands},
};

} // namespace

// The span views the static array, so it stays valid for the whole run.
std::span<const CommandFamily> commandFamilies() { return kFamilies; }

} // namespace quenlar::engine
