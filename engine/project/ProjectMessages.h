#pragma once
// Refusal texts of the project file commands (save, load, autosave), sent as they stand.

namespace quenlar::engine::project_msg {

inline constexpr const char* kSaveRequiresPath = "sessionSave requires path: string.";
inline constexpr const char* kLoadRequiresPath = "sessionLoad requires path: string.";
// Each prefix is followed by the file's path.
inline constexpr const char* kProjectNotFoundPrefix = "Project file not found: ";
inline constexpr const char* kProjectTooLargePrefix = "Project file is larger than the 256 MiB limit: ";
inline constexpr const char* kProjectTreeTooLargePrefix =
    "Project file is too large to load (it would take more than 512 MiB of memory): ";
// A save refused because a load would refuse what it writes; then the path.
inline constexpr const char* kSaveTooLargePrefix =
    "Project is too large to save: a load would refuse the file (over 256 MiB, or over 512 MiB of memory): ";
inline constexpr const char* kSaveTooDeepPrefix =
    "Project is too deeply nested to save: a load would refuse the file (nesting deeper than 512): ";
inline constexpr const char* kCorruptProjectPrefix = "Project file is corrupt or not a Quenlar project: ";
// The file's schema version, " > v", the newest this engine reads and ").".
inline constexpr const char* kNewerSchemaPrefix = "Project was saved by a newer Quenlar (schema v";
inline constexpr const char* kInvalidSchemaVersion = "Invalid schema version.";
inline constexpr const char* kSetAutosaveRequires = "sessionSetAutosave requires enabled: boolean.";
inline constexpr const char* kAutosaveNeedsPath = "Autosave requires a path before enabling.";

} // namespace quenlar::engine::project_msg
