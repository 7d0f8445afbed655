/*
 * Turns a project document into file text, writes it by atomic replacement, and reads and parses
 * it back within size and depth limits. A load calls read, then parse. A save can ask
 * readBackStatus whether that load would succeed, and then call writeAtomically, whose check
 * matches checkWriteTarget. Every write refusal carries the write-failed code and a message naming
 * the path.
 */
#include "engine/operations/ProjectFile.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Frame.h"
#include "bridge/JsonText.h"
#include "engine/model/ProjectRecordCost.h"
#include "engine/operations/OperationMessages.h"
#include "engine/platform/BoundedFileRead.h"
#include "engine/platform/FileReplacement.h"

namespace quenlar::engine::ProjectFile {

std::string toText(const nlohmann::json& document) {
    // Uses a two-space indent and ensure_ascii false, and replaces invalid UTF-8 rather than
    // throwing, so bad strings in the document cannot make the dump fail.
    const std::string lf = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text;
    // Reserves room for one extra CR per 16 characters plus the final CR LF; a text with more line
    // breaks simply grows.
    text.reserve(lf.size() + lf.size() / 16 + 2);
    for (const char c : lf) {
        // Each LF becomes CR LF by inserting a CR before it.
        if (c == '\n')
            text += '\r';
        text += c;
    }
    text += "\r\n";
    return text;
}

bool checkWriteTarget(const std::string& path, std::string& code, std::string& message) {
    // Any status other than ok is reported as the generic "Cannot write project file" refusal.
    if (engine::checkWriteTarget(path) == FileReplacement::Status::ok)
        return true;
    code = errors::kWriteFailed;
    message = operations_msg::kCannotWriteProjectPrefix + path;
    return false;
}

bool writeAtomically(const std::string& path, const std::string& text, std::string& code, std::string& message) {
    // The same check runs first, so a refused path gets exactly the message checkWriteTarget would
    // give.
    if (!checkWriteTarget(path, code, message))
        return false;
    // Only a regular file is ever replaced, never a device, a FIFO or a
    // directory; a read-only file is replaced as every other writer replaces
    // it (the folder decides) and keeps its permissions.
    switch (writeFileAtomically(path, text.data(), text.size())) {
    case FileReplacement::Status::ok:
        return true;
    // Only a failed replace step gets its own message; every other non-ok status falls through to
    // the generic one.
    case FileReplacement::Status::replaceFailed:
        code = errors::kWriteFailed;
        message = operations_msg::kAtomicReplaceFailedPrefix + path;
        return false;
    default:
        code = errors::kWriteFailed;
        message = operations_msg::kCannotWriteProjectPrefix + path;
        return false;
    }
}

ProjectTextStatus parse(const std::string& text, nlohmann::json& doc) {
    // The parse itself enforces the depth limit, the tree-byte limit and the longest string
    // length.
    const ProjectTextStatus status = parseProjectText(
        text, ProjectTextLimits{bridge::kMaxJsonDepth, kMaxTreeBytes, bridge::kMaxFramePayload}, doc);
    if (status != ProjectTextStatus::parsed)
        return status;
    // The records are counted before one is built: the tree and they share the budget.
    if (measureProjectTree(doc).treeBytes + projectRecordBytes(doc) > kMaxTreeBytes) {
        // The parsed tree is released before tooLarge is reported, so a refused file does not keep
        // its memory.
        bridge::releaseTree(doc);
        return ProjectTextStatus::tooLarge;
    }
    return status;
}

ProjectTextStatus readBackStatus(const nlohmann::json& document, std::size_t textBytes) {
    // Applies the same limits as read and parse, measured on the tree already in memory, so the
    // text is never parsed again.
    if (textBytes > static_cast<std::size_t>(kMaxBytes))
        return ProjectTextStatus::tooLarge;
    const ProjectTreeMeasure tree = measureProjectTree(document);
    if (tree.depth > bridge::kMaxJsonDepth)
        return ProjectTextStatus::tooDeep;
    if (tree.treeBytes + projectRecordBytes(document) > kMaxTreeBytes || tree.longestString > bridge::kMaxFramePayload)
        return ProjectTextStatus::tooLarge;
    return ProjectTextStatus::parsed;
}

ReadStatus read(const std::string& path, std::string& text) {
    // Maps the bounded reader's statuses one to one. Unreadable leaves the switch, so any value
    // outside the four also yields Unreadable.
    switch (readBoundedFile(path, kMaxBytes, text)) {
    case BoundedReadStatus::read:
        return ReadStatus::Read;
    case BoundedReadStatus::notAFile:
        return ReadStatus::NotAFile;
    case BoundedReadStatus::tooLarge:
        return ReadStatus::TooLarge;
    case BoundedReadStatus::unreadable:
        break;
    }
    return ReadStatus::Unreadable;
}

} // namespace quenlar::engine::ProjectFile
