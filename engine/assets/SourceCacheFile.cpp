#include "engine/assets/SourceCacheFile.h"

#include "engine/platform/FileContentHash.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {

namespace {

constexpr std::size_t kHexDigits = 16;
constexpr const char* kExtension = ".qnac";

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
    FileIdentity mappedFile;
    auto mapped = AssetCacheFile::map(directoryFd, fileName, &shape, &mappedFile);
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
    // Written only into the file mapped and checked here: one renamed to its
    // name while the source was hashed keeps its own record (and, if it is
    // of another content, is found wanting by the next load).
    AssetCacheFile::rewriteRecord(directoryFd, fileName, *mapped, mappedFile, *record, refreshed);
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

std::int64_t SourceCacheFile::hashBound(std::uint32_t channels, std::int64_t frames, int bytesPerSample) {
    constexpr std::int64_t kTagBytes = 16ll * 1024 * 1024;
    constexpr std::int64_t kMostFrames = std::int64_t{1} << 40;
    const std::int64_t clamped = frames < 0 ? 0 : (frames > kMostFrames ? kMostFrames : frames);
    const std::int64_t width = bytesPerSample > 0 ? bytesPerSample : 8;
    return static_cast<std::int64_t>(channels) * clamped * width + kTagBytes;
}

} // namespace quenlar::engine
