#pragma once
// The text form of project and autosave files and their atomic replacement.
// Main thread or the autosave thread, always with the core mutex held by the caller.

#include <nlohmann/json.hpp>

#include <string>

namespace quenlar::engine::ProjectFile {

// The document as file text: two-space indent, keys in the JSON value's
// (ascending) order, non-ASCII characters written as they are, invalid UTF-8
// replaced, every line break CR LF, and one line break at the end.
std::string toText(const nlohmann::json& document);

// Writes text to a new temporary sibling of path (its name followed by ".tmp-"
// and a random signed 64-bit number), flushes it to disk and renames it over
// path, creating the parent directory first. On failure the previous file is
// untouched, no temporary file is left, and code and message are set
// ("QNL-FILE-0003", "Cannot write project file: " or "Atomic replace failed
// for: " followed by path).
bool writeAtomically(const std::string& path, const std::string& text, std::string& code, std::string& message);

// The whole file as bytes; false when it cannot be read.
bool readWhole(const std::string& path, std::string& text);

} // namespace quenlar::engine::ProjectFile
