// One row per MIDI session command.

#include "engine/midi/MidiCommands.h"

#include "engine/midi/InstrumentCommands.h"
#include "engine/midi/MidiFileExport.h"
#include "engine/midi/NoteEdits.h"
#include "engine/midi/NoteTransforms.h"

namespace quenlar::engine {
namespace {

// Used in the batchable column of kRows; the two read-only queries pass false there instead. In
// that table, getClipNotes and getInstrumentState are the only rows with a null undo label, and
// they end with Epilogue::ownReply; setInstrumentParam is the only row with transient applies set.
constexpr bool kBatchable = true;

// name, function, undo label, transient applies, batchable, created-id key, epilogue
constexpr CommandRow kRows[] = {
    {"addMidiClip", addMidiClip, "Add MIDI clip", false, kBatchable, "clipId"},
    {"addNote", addNote, "Add note", false, kBatchable},
    {"updateNote", updateNote, "Edit note", false, kBatchable},
    {"removeNote", removeNote, "Remove note", false, kBatchable},
    {"getClipNotes", getClipNotes, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"addNotes", addNotes, "Add notes", false, kBatchable},
    {"updateNotes", updateNotes, "Edit notes", false, kBatchable},
    {"removeNotes", removeNotes, "Remove notes", false, kBatchable},
    {"transformNotes", transformNotes, "Transform notes", false, kBatchable},
    {"quantizeClip", quantizeClip, "Quantize", false, kBatchable},
    {"setTrackInstrument", setTrackInstrument, "Set instrument", false, kBatchable},
    {"setInstrumentParam", setInstrumentParam, "Set instrument parameter", true, kBatchable},
    {"getInstrumentState", getInstrumentState, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"addCc", addCc, "Add CC", false, kBatchable},
    {"removeCc", removeCc, "Remove CC", false, kBatchable},
    {"setTrackMidiOut", setTrackMidiOut, "MIDI out", false, kBatchable},
    ownerCommand("exportMidi", exportMidi),
};

} // namespace

// The table comes from kRows, which has static storage duration and so outlives the call.
CommandTable midiCommands() { return kRows; }

} // namespace quenlar::engine
