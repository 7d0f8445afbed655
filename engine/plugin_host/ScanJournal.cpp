#include "engine/plugin_host/ScanJournal.h"

#include "bridge/JsonText.h"
#include "engine/platform/BoundedFileRead.h"
#include "engine/platform/FileReplacement.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlar::engine {
namespace {

constexpr const char* kJournalName = "plugin-scan.journal";

// Removes the file at path when it is a regular one; anything else stays.
void removeRegularFile(const std::string& path) {
    struct stat st {};
    if (!path.empty() && path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
        ::unlink(path.c_str());
}

} // namespace

ScanJournal::ScanJournal(std::string dbPath) : path_(pathFor(dbPath)) {}

std::string ScanJournal::pathFor(const std::string& dbPath) {
    if (dbPath.empty())
        return {};
    const juce::File db(juce::String::fromUTF8(bridge::sanitizeUtf8(dbPath).c_str()));
    return db.getSiblingFile(kJournalName).getFullPathName().toStdString();
}

void ScanJournal::adopt(std::vector<BlockedPlugin>& blocked) {
    if (path_.empty())
        return;
    std::string text;
    if (readBoundedFile(path_, kMaxBytes, text) != BoundedReadStatus::read)
        return;
    juce::StringArray lines;
    lines.addLines(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    for (const juce::String& line : lines) {
        const std::string named = line.trim().toStdString();
        if (named.empty() || std::find(kept_.begin(), kept_.end(), named) != kept_.end())
            continue;
        if (kept_.size() == kMaxLines)
            break;
        kept_.push_back(named);
        const bool known = std::any_of(blocked.begin(), blocked.end(),
                                       [&](const BlockedPlugin& b) { return b.path == named; });
        if (!known)
            blocked.push_back(BlockedPlugin{named, "", "", "crash", 1});
    }
}

void ScanJournal::probing(const std::string& fileOrIdentifier) { write(fileOrIdentifier); }

void ScanJournal::probed(const std::string& fileOrIdentifier) {
    kept_.erase(std::remove(kept_.begin(), kept_.end(), fileOrIdentifier), kept_.end());
    write({});
}

void ScanJournal::settled() {
    kept_.clear();
    removeRegularFile(path_);
}

void ScanJournal::write(const std::string& probing) const {
    if (path_.empty())
        return;
    std::string text;
    for (const std::string& named : kept_)
        text += named + "\n";
    text += bridge::sanitizeUtf8(probing);
    if (text.empty()) {
        removeRegularFile(path_);
        return;
    }
    // The database's folder may not exist before the first scan writes it; the replacement makes it.
    (void)writeFileAtomically(path_, text.data(), text.size());
}

} // namespace quenlar::engine
