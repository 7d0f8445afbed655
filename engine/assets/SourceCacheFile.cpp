#include "engine/assets/SourceCacheFile.h"

#include "engine/platform/FileContentHash.h"

#include <juce_core/juce_core.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {

namespace {

constexpr std::size_t kHexDigits = 16;
constexpr const char* kExtension = ".qnac";
constexpr std::size_t kNameLength = 2 * kHexDigits + 1 + 5;

std::uint64_t hashOf(const std::string& text) {
    return FileContentHash::ofBytes(text.data(), text.size());
}

std::string hex(std::uint64_t value) {
    char text[kHexDigits + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The slot of a source: its full path (as the file system reaches it from
// here), the session rate, to the thousandth of a hertz, and for a resampled
// asset the resampler that made it, so that an earlier one's samples (which
// lagged the source by two frames) are never taken for this one's.
std::uint64_t slotOf(const std::string& path, double sessionRate, bool resampled) {
    const std::string fullPath = juce::File(juce::String::fromUTF8(path.c_str())).getFullPathName().toStdString();
    return hashOf(fullPath + "|" + std::to_string(std::llround(sessionRate * 1000.0)) +
                  (resampled ? "|lagrange5-centred" : ""));
}

// The claim of a content.
std::uint64_t claimOf(const FileIdentity& file) {
    return hashOf(std::to_string(file.device) + "|" + std::to_string(file.inode) + "|" + std::to_string(file.size) +
                  "|" + std::to_string(file.modifiedNanos));
}

bool isHex(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Whether `name` has the form of this version's cache-file names.
bool isCacheName(const std::string& name) {
    return name.size() == kNameLength && isHex(name, 0, kHexDigits) && name[kHexDigits] == '-' &&
           isHex(name, kHexDigits + 1, kHexDigits) && name.compare(2 * kHexDigits + 1, 5, kExtension) == 0;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

FileIdentity claimIn(const AssetCacheFile::SourceRecord& record) {
    FileIdentity file;
    file.device = record.device;
    file.inode = record.inode;
    file.size = record.sizeBytes;
    file.modifiedNanos = record.mtimeNanos;
    file.changedNanos = record.ctimeNanos;
    return file;
}

} // namespace

SourceCacheFile::SourceCacheFile(const std::string& path, const FileIdentity& file, double sessionRate,
                                 bool resampled)
    : slot(slotOf(path, sessionRate, resampled)), claim(file) {
    fileName = hex(slot) + "-" + hex(claimOf(file)) + kExtension;
}

AssetCacheFile::SourceRecord SourceCacheFile::record(std::uint64_t contentHash) const {
    AssetCacheFile::SourceRecord record;
    record.slot = slot;
    record.device = claim.device;
    record.inode = claim.inode;
    record.sizeBytes = claim.size;
    record.mtimeNanos = claim.modifiedNanos;
    record.ctimeNanos = claim.changedNanos;
    record.contentHash = contentHash;
    return record;
}

bool SourceCacheFile::names(const AssetCacheFile::SourceRecord& record, const FileIdentity& file) const {
    return record.slot == slot && claimIn(record) == file;
}

std::shared_ptr<const AudioAsset> SourceCacheFile::mapCurrent(int directoryFd, const std::string& path,
                                                              FileIdentity& file, const AssetCacheFile::Shape& shape,
                                                              std::int64_t hashBound) const {
    auto mapped = AssetCacheFile::map(directoryFd, fileName, &shape);
    const std::optional<AssetCacheFile::SourceRecord> record = mapped ? AssetCacheFile::recordOf(*mapped) : std::nullopt;
    if (!record || !names(*record, file) || record->contentHash == 0)
        return nullptr;
    if (record->ctimeNanos == file.changedNanos) {
        file.contentHash = record->contentHash;
        return mapped;
    }
    // The status moved: a metadata change, or a write that kept the claim.
    // The bytes decide, hashed once (and kept in `file` for the table).
    if (!file.contentHash)
        file.contentHash = FileIdentity::hashWhileUnchanged(path, file, hashBound);
    if (!file.contentHash || *file.contentHash != record->contentHash)
        return nullptr;
    AssetCacheFile::SourceRecord refreshed = *record;
    refreshed.ctimeNanos = file.changedNanos;
    AssetCacheFile::rewriteRecord(directoryFd, fileName, *mapped, refreshed);
    return mapped;
}

std::shared_ptr<const AudioAsset> SourceCacheFile::mapAsWas(int directoryFd, const FileIdentity& was,
                                                            const AssetCacheFile::Shape& shape) const {
    auto mapped = AssetCacheFile::map(directoryFd, fileName, &shape);
    const std::optional<AssetCacheFile::SourceRecord> record = mapped ? AssetCacheFile::recordOf(*mapped) : std::nullopt;
    if (!record || !names(*record, was) || record->contentHash == 0)
        return nullptr;
    const bool same = record->ctimeNanos == was.changedNanos || (was.contentHash && *was.contentHash == record->contentHash);
    return same ? mapped : nullptr;
}

std::int64_t SourceCacheFile::hashBound(std::uint32_t channels, std::int64_t frames) {
    constexpr std::int64_t kTagBytes = 16ll * 1024 * 1024;
    return 2 * static_cast<std::int64_t>(channels) * frames * static_cast<std::int64_t>(sizeof(float)) + kTagBytes;
}

void SourceCacheFile::supersede(int directoryFd, const std::string& path, const FileIdentity& loaded,
                                double sessionRate, const std::function<bool(const FileIdentity&)>& wanted) {
    const std::uint64_t slots[2] = {slotOf(path, sessionRate, false), slotOf(path, sessionRate, true)};
    const std::string prefixes[2] = {hex(slots[0]) + "-", hex(slots[1]) + "-"};
    const std::optional<FileIdentity> now = FileIdentity::ofPath(path);
    const int listFd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        return;
    }
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (isCacheName(name)) {
            const int which = name.compare(0, prefixes[0].size(), prefixes[0]) == 0   ? 0
                              : name.compare(0, prefixes[1].size(), prefixes[1]) == 0 ? 1
                                                                                      : -1;
            if (which < 0)
                continue;
            const std::optional<AssetCacheFile::SourceRecord> record = AssetCacheFile::readRecord(directoryFd, name);
            // A file of the slot without a record of this version serves no one.
            const bool used = record && record->slot == slots[which] &&
                              (claimIn(*record) == loaded || (now && claimIn(*record) == *now) ||
                               (wanted && wanted(claimIn(*record))));
            if (!used)
                gone.push_back(name);
        } else if (endsWith(name, kExtension) && name.find(".tmp-") == std::string::npos &&
                   AssetCacheFile::isEarlierVersion(directoryFd, name)) {
            gone.push_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : gone)
        ::unlinkat(directoryFd, name.c_str(), 0);
}

} // namespace quenlar::engine
