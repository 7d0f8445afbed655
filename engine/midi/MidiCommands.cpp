// One row per MIDI session command; rows without a function answer "not available yet".

#include "engine/midi/MidiCommands.h"

namespace quenlar::engine {
namespace {

constexpr bool kBatchable = true;

// name, function, undo label, transient applies, batchable, created-id key, epilogue
constexpr CommandRow kRows[] = {
    {"addMidiClip", nullptr, nullptr, false, kBatchable, "clipId"},
    {"addNote", nullptr, nullptr, false, kBatchable},
    {"updateNote", nullptr, nullptr, false, kBatchable},
    {"removeNote", nullptr, nullptr, false, kBatchable},
    {"getClipNotes", nullptr, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"addNotes", nullptr, nullptr, false, kBatchable},
    {"updateNotes", nullptr, nullptr, false, kBatchable},
    {"removeNotes", nullptr, nullptr, false, kBatchable},
    {"transformNotes", nullptr, nullptr, false, kBatchable},
    {"quantizeClip", nullptr, nullptr, false, kBatchable},
    {"setTrackInstrument", nullptr, nullptr, false, kBatchable},
    {"setInstrumentParam", nullptr, nullptr, false, kBatchable},
    {"getInstrumentState", nullptr, nullptr, false, false, nullptr, Epilogue::ownReply},
    {"addCc", nullptr, nullptr, false, kBatchable},
    {"removeCc", nullptr, nullptr, false, kBatchable},
    {"setTrackMidiOut", nullptr, nullptr, false, kBatchable},
};

} // namespace

CommandTable midiCommands() { return kRows; }

} // namespace quenlar::engine
