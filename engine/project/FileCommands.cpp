#include "engine/project/FileCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonText.h"
#include "engine/command/Autosave.h"
#include "engine/command/EngineControl.h"
#include "engine/command/History.h"
#include "engine/operations/ProjectFile.h"
#include "engine/platform/FreedMemory.h"
#include "engine/project/ProjectMessages.h"
#include "engine/render/Transport.h"

#include <algorithm>
#include <limits>

namespace quenlar::engine {
namespace {

constexpr std::int64_t kMinAutosaveIntervalMs = 250;

// The project document at path, checked for what a load needs (an object with
// an integer schemaVersion this engine reads and a tracks array), its version
// set to the current one; false with the refusal's code and message.
bool readLoadableDocument(const std::string& path, json& doc, const char*& code, std::string& message) {
    auto refuse = [&](const char* errorCode, std::string text) {
        code = errorCode;
        message = std::move(text);
        return false;
    };
    // Text that cannot be read, is not a JSON object or nests absurdly deep is
    // corrupt; text whose tree would pass the budget is too large. The parse
    // stops at the first sign of either.
    std::string text;
    const auto status = ProjectFile::read(path, text);
    if (status == ProjectFile::ReadStatus::NotAFile)
        return refuse(errors::kFileNotFound, project_msg::kProjectNotFoundPrefix + path);
    if (status == ProjectFile::ReadStatus::TooLarge)
        return refuse(errors::kCorruptProject, project_msg::kProjectTooLargePrefix + path);
    const ProjectTextStatus parse =
        status == ProjectFile::ReadStatus::Read ? ProjectFile::parse(text, doc) : ProjectTextStatus::notJson;
    text = std::string();
    // A valid project whose tree would pass the memory budget is refused for its size, not as corrupt.
    if (parse == ProjectTextStatus::tooLarge)
        return refuse(errors::kCorruptProject, project_msg::kProjectTreeTooLargePrefix + path);
    const bool parsed = parse == ProjectTextStatus::parsed;
    const auto version = parsed ? doc.find("schemaVersion") : doc.end();
    const auto trackList = parsed ? doc.find("tracks") : doc.end();
    if (!parsed || version == doc.end() || !version->is_number_integer() || trackList == doc.end() ||
        !trackList->is_array())
        return refuse(errors::kCorruptProject, project_msg::kCorruptProjectPrefix + path);

    // Compared at full width: a version beyond the int range is never narrowed into a valid one.
    if (version->is_number_unsigned()) {
        const auto v = version->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kProjectSchemaVersion))
            return refuse(errors::kNewerSchema, project_msg::kNewerSchemaPrefix + std::to_string(v) + " > v" +
                                                  std::to_string(kProjectSchemaVersion) + ").");
        if (v < 1)
            return refuse(errors::kCorruptProject, project_msg::kInvalidSchemaVersion);
    } else {
        const auto v = version->get<std::int64_t>();
        if (v > kProjectSchemaVersion)
            return refuse(errors::kNewerSchema, project_msg::kNewerSchemaPrefix + std::to_string(v) + " > v" +
                                                  std::to_string(kProjectSchemaVersion) + ").");
        if (v < 1)
            return refuse(errors::kCorruptProject, project_msg::kInvalidSchemaVersion);
    }
    // Older versions are read as the current one, the reader's defaults filling what they lack.
    doc["schemaVersion"] = kProjectSchemaVersion;
    return true;
}

constexpr CommandRow kRows[] = {
    ownerCommand("save", save),
    ownerEdit("load", load),
    ownerCommand("setAutosave", setAutosave),
};

} // namespace

bool save(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    ctx.services.capturePluginStates();
    const json* path = ctx.params.string("path");
    if (path == nullptr)
        return ctx.fail(errors::kBadParams, project_msg::kSaveRequiresPath);
    if (!ctx.namesWithinLimit({"name"}))
        return false;
    // The new name is written with the document but kept only when the write succeeds.
    std::string previousName = ctx.session.name;
    if (const json* name = ctx.params.string("name"))
        ctx.session.name = name->get<std::string>();

    const std::string target = path->get<std::string>();
    std::string code, message;
    // A file that a load would refuse is not written: the file at the path stays as it was.
    const json document = engine.projectDocument();
    const std::string text = ProjectFile::toText(document);
    const ProjectTextStatus readBack = ProjectFile::readBackStatus(document, text.size());
    if (readBack != ProjectTextStatus::parsed) {
        code = errors::kForbidden;
        message = (readBack == ProjectTextStatus::tooDeep ? project_msg::kSaveTooDeepPrefix
                                                          : project_msg::kSaveTooLargePrefix) +
                  target;
    }
    if (!code.empty() || !ProjectFile::writeAtomically(target, text, code, message)) {
        ctx.session.name = std::move(previousName);
        return ctx.fail(code.c_str(), std::move(message));
    }
    engine.markSaved();
    ctx.reply["path"] = target;
    ctx.reply["schemaVersion"] = kProjectSchemaVersion;
    ctx.reply["projectId"] = ctx.session.projectId;
    ctx.reply["name"] = ctx.session.name;
    return true;
}

bool load(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    engine.dropAnalysisCache();
    const json* pathParam = ctx.params.string("path");
    if (pathParam == nullptr)
        return ctx.fail(errors::kBadParams, project_msg::kLoadRequiresPath);
    const std::string path = pathParam->get<std::string>();

    json doc;
    const char* readCode = nullptr;
    std::string readMessage;
    if (!readLoadableDocument(path, doc, readCode, readMessage)) {
        // What reading and parsing took (text, tree) goes back to the system,
        // not only to the allocator: a refused file leaves the engine as large as before.
        bridge::releaseTree(doc);
        returnFreedMemory();
        return ctx.fail(readCode, std::move(readMessage));
    }

    // Everything is built before the history goes and the load counts.
    json warnings = json::array();
    const bool replaced = engine.replaceSession(doc, warnings);
    bridge::releaseTree(doc);
    if (!replaced)
        return ctx.fail(errors::kForbidden, errors::msg::kOutOfMemory);
    engine.history().clear();
    engine.transport().run.stop();
    engine.markSaved();

    ctx.reply["warnings"] = std::move(warnings);
    ctx.reply["loadedFrom"] = path;
    ctx.withState = true;
    return true;
}

bool setAutosave(CommandContext& ctx) {
    const json* enabled = ctx.params.boolean("enabled");
    if (enabled == nullptr)
        return ctx.fail(errors::kBadParams, project_msg::kSetAutosaveRequires);
    Autosave& autosave = ctx.engine().autosave();
    // The settings are checked whole before any is taken: a refused call leaves them as they were.
    std::string path = autosave.path;
    if (const json* given = ctx.params.string("path"))
        path = given->get<std::string>();
    std::int64_t intervalMs = autosave.intervalMs;
    if (const json* interval = ctx.params.integer("intervalMs")) {
        std::int64_t ms = std::numeric_limits<std::int64_t>::max();
        if (!interval->is_number_unsigned() ||
            interval->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            ms = interval->get<std::int64_t>();
        intervalMs = std::max(ms, kMinAutosaveIntervalMs);
    }
    if (enabled->get<bool>() && path.empty())
        return ctx.fail(errors::kBadParams, project_msg::kAutosaveNeedsPath);
    // Turning autosave on with a path no pass could write (a NUL byte, a
    // folder, a FIFO, a device) is refused now, with the save's own check and
    // wording. Turning it off never looks at the path: whatever the path has
    // become, autosave can always be stopped.
    std::string code;
    std::string message;
    if (enabled->get<bool>() && !path.empty() && !ProjectFile::checkWriteTarget(path, code, message))
        return ctx.fail(code.c_str(), std::move(message));
    autosave.enabled = enabled->get<bool>();
    autosave.path = std::move(path);
    autosave.intervalMs = intervalMs;
    autosave.settingsChanged();
    ctx.reply["enabled"] = autosave.enabled;
    ctx.reply["path"] = autosave.path;
    ctx.reply["intervalMs"] = autosave.intervalMs;
    return true;
}

CommandTable fileCommands() { return kRows; }

} // namespace quenlar::engine
