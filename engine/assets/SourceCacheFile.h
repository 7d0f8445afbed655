#pragma once
// The asset cache file of one source file at one session rate: the one place
// that names it, writes what it was made from into it, decides whether it
// stands for its source. Every source kind (decoded here or in a child) goes
// through it. Cache files are never deleted: a new content gets a file of its
// own, and an earlier content's file may still serve an undo.
//
// A cache file is named by the source's slot (its full path, the session
// rate, and whether the samples were resampled to it) and its content's claim
// (device, inode, size, modification time to the nanosecond):
// "<16 hex digits of the slot>-<16 hex digits of the claim>.qnac". The name
// only finds a file; its record (AssetCacheFile::SourceRecord) decides: a
// file serves a source only when the record names the same slot and claim
// and either the same status change time (nothing written since) or the
// hash of the same bytes. So a chmod, a hard link or an extended attribute
// keeps the file (one hash, then the record takes the new change time), a
// same-sized rewrite with its modification time set back is decoded anew and
// replaces it, and a file moved or copied under another source's name (two
// swapped, one from another machine) is never played for it.
// Main thread, under the core mutex (called by the asset loaders and Assets).

#include "engine/assets/AssetCacheFile.h"
#include "engine/model/AudioAsset.h"
#include "engine/platform/FileIdentity.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quenlar::engine {

class SourceCacheFile {
public:
    // The cache file of the source at `path` whose content is `file`, at the
    // session rate, resampled to it or not.
    SourceCacheFile(const std::string& path, const FileIdentity& file, double sessionRate, bool resampled);

    const std::string& name() const { return fileName; }

    // The record to write after the samples: the source as `file` names it,
    // with the hash of its bytes (taken while it stood at `file`).
    AssetCacheFile::SourceRecord record(std::uint64_t contentHash) const;

    // Maps the cache file for the source as it is now, `file` having just been
    // taken from it: its record must name this slot and claim and either
    // `file`'s status change time or, when that moved, the hash of the
    // source's bytes as they are now (taken here, at most `hashBound` bytes;
    // then the record takes the new change time). On success `file` takes the
    // recorded hash. Empty otherwise (missing, of another shape, damaged, of
    // another source or content).
    std::shared_ptr<const AudioAsset> mapCurrent(int directoryFd, const std::string& path, FileIdentity& file,
                                                 const AssetCacheFile::Shape& shape, std::int64_t hashBound) const;
    // Maps the cache file for the source as it was (`was`, an undo's record of
    // it), reading nothing of the source: the record must name this slot and
    // claim and either the same status change time or `was`'s own hash.
    std::shared_ptr<const AudioAsset> mapAsWas(int directoryFd, const FileIdentity& was,
                                               const AssetCacheFile::Shape& shape) const;

    // The most bytes of a source worth hashing: its audio as it stores it
    // (`channels` x `frames` at its own rate x `bytesPerSample`; a compressed
    // file holds fewer), headers and tags; a file far larger than that holds
    // something else, which is not read (the source then has no hash, and a
    // moved change time means changed).
    static std::int64_t hashBound(std::uint32_t channels, std::int64_t frames, int bytesPerSample);

private:
    bool names(const AssetCacheFile::SourceRecord& record, const FileIdentity& file) const;

    std::uint64_t slot = 0;
    FileIdentity claim;
    std::string fileName;
};

} // namespace quenlar::engine
