#pragma once
// The text form of project and autosave files, their atomic replacement and
// their bounded reading. Main thread or the autosave thread, always with the
// core mutex held by the caller.

#include "engine/model/ProjectSchema.h"
#include "engine/model/ProjectText.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenlar::engine::ProjectFile {

// The largest project file a load reads (256 MiB): far above any real project
// (64 tracks with 100,000 notes write about 20 MB), and refused before a byte is
// read, so a huge file cannot exhaust memory.
inline constexpr std::int64_t kMaxBytes = 256LL * 1024 * 1024;

// The document as file text: two-space indent, keys in the JSON value's
// (ascending) order, non-ASCII characters written as they are, invalid UTF-8
// replaced, every line break CR LF, and one line break at the end.
std::string toText(const nlohmann::json& document);

// Replaces the file at path by text in one atomic step, creating the parent
// directory first. A symbolic link is followed to the file it names, which is
// replaced (the link stays). Refused ("Cannot write project file: " + path): a
// path holding a NUL byte, a target that exists and is not a regular file
// (device, FIFO, socket, directory); a read-only file is replaced (the folder
// decides, as for every writer) and keeps its permissions. The
// text is written to an unnamed file in the target's directory (a named
// ".tmp-<random>" sibling where the file system has none), flushed to disk,
// given the old file's permissions, linked under a temporary name and renamed
// over the target; the directory is flushed after the rename (FileReplacement).
// A killed writer therefore leaves no partial file, and temporary siblings that
// an earlier killed writer left are removed by the next write. On failure the
// previous file is untouched, no temporary file is left, and code and message
// are set ("QNL-FILE-0003", "Cannot write project file: " or "Atomic replace
// failed for: " followed by path).
bool writeAtomically(const std::string& path, const std::string& text, std::string& code, std::string& message);

// The writer's check of a target before anything is written, for callers that
// take a path now and write later (the autosave settings): false, with the
// writer's code and message, for what writeAtomically refuses.
bool checkWriteTarget(const std::string& path, std::string& code, std::string& message);

// The most memory the tree of a loaded project and the records read from it
// may take together (512 MiB, as ProjectTreeCost and projectRecordBytes count
// them). The project of 64 tracks with 100,000 notes (20 MB of text) counts
// well under 100 MiB, so projects several times as large load, while a file
// packed with tiny values or records (a million tracks in 11 MB, a number
// hundreds of megabytes long) is refused before its tree or records are built.
inline constexpr std::size_t kMaxTreeBytes = std::size_t{512} << 20;

// The project text as a tree, within the nesting depth a request may have
// (bridge::kMaxJsonDepth), kMaxTreeBytes for the tree and the records it
// would give (tooLarge, the tree released, when they pass it), and strings no longer than a whole
// frame (bridge::kMaxFramePayload: no request could have set a longer one, and
// no reply could carry it); anything but an object at the top is refused
// before a tree is built.
ProjectTextStatus parse(const std::string& text, nlohmann::json& doc);

// Whether a load would take the document back from its text of `textBytes`
// bytes: parsed when it would; tooLarge when the text passes kMaxBytes, the
// tree with its records kMaxTreeBytes or a string the longest parse allows; tooDeep when it
// nests deeper than parse allows. A save asks it before writing.
ProjectTextStatus readBackStatus(const nlohmann::json& document, std::size_t textBytes);

enum class ReadStatus { Read, NotAFile, TooLarge, Unreadable };

// The whole file as bytes when it is a regular file of at most kMaxBytes; the
// size is checked before anything is read, and a file that grows past the limit
// while it is read is refused too. Nothing there or a folder is NotAFile; a
// FIFO or device is Unreadable (never opened for a blocking read).
ReadStatus read(const std::string& path, std::string& text);

} // namespace quenlar::engine::ProjectFile
