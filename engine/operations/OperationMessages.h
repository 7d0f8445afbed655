#pragma once
// Refusal texts of the operations several families share: setting up a
// track's instrument (engine/operations/InstrumentSetup.h) and writing a
// project file (engine/operations/ProjectFile.h), rendering a stretched clip
// (engine/operations/ClipStretch.h), sent as they stand.

namespace quenlar::engine::operations_msg {

inline constexpr const char* kInstrumentType =
    "instrument must be \"\", a built-in instrument type (synth, keys, bass, pluck, pad, drumkit) or \"plugin:<id>\".";
// The plugin host's reason follows.
inline constexpr const char* kCannotInstantiateInstrument = "Cannot instantiate instrument: ";

// Each prefix is followed by the file's path.
inline constexpr const char* kCannotWriteProjectPrefix = "Cannot write project file: ";
inline constexpr const char* kAtomicReplaceFailedPrefix = "Atomic replace failed for: ";
// A clip a load could not make (its stretched audio did not fit in memory); the clip's file path follows.
inline constexpr const char* kStretchNotMadePrefix = "Not enough memory for the stretched audio of: ";

} // namespace quenlar::engine::operations_msg
