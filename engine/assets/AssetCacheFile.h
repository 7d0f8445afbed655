#pragma once
// The on-disk asset cache: where the ".qnac" file of a source file lives, how it
// is named, and how it is written and memory-mapped. A cache file holds one
// asset at one session rate:
//   offset 0  u32 magic 0x514E4143      offset 4  u32 version 2
//   offset 8  u32 channels (1..64)      offset 12 u32 reserved (0)
//   offset 16 i64 frames per channel    offset 24 f64 sample rate
//   offset 32 planar float32 samples, channel 0 first (all little-endian),
// and the source's record after them (SourceRecord, 64 bytes):
//   u64 magic "QNSREC3"  u64 slot  u64 device  u64 inode  i64 size
//   i64 modification time (ns)  i64 status change time (ns)  u64 content hash.
// Which file is named what, and whether it stands for its source, is
// SourceCacheFile's.
// Files are only ever published by an atomic rename of a completely written,
// uniquely named temporary file, so a reader never maps a half-written file,
// and a file is never shrunk or rewritten in place: another engine that maps it
// keeps its pages while a rewrite replaces the name.
// Main thread, under the core mutex (called by AssetLoader). Nothing is logged.

#include "engine/model/AudioAsset.h"
#include "engine/platform/FileIdentity.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace quenlar::engine {

class FileReplacement;

class AssetCacheFile {
public:
    static constexpr std::uint32_t kMagic = 0x514E4143u;
    // 2: multichannel Ogg Vorbis in WAV's channel order and chained Ogg Vorbis
    // from its first link. 3: every file ends with its source's record, of
    // every source kind. Files of earlier versions are not used.
    static constexpr std::uint32_t kVersion = 3;
    static constexpr std::int64_t kHeaderBytes = 32;
    static constexpr std::uint32_t kMaxChannels = 64;
    static constexpr std::int64_t kDefaultThresholdBytes = 64ll * 1024 * 1024;

    // What a cache file was made from, after its samples: the source's slot
    // (its full path, the session rate, the resampler), its claim (device,
    // inode, size, modification time to the nanosecond), its status change
    // time and the hash of its bytes when the samples were decoded.
    // SourceCacheFile writes and checks it; this class only places it.
    struct SourceRecord {
        std::uint64_t slot = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t sizeBytes = 0;
        std::int64_t mtimeNanos = 0;
        std::int64_t ctimeNanos = 0;
        std::uint64_t contentHash = 0;
    };
    static constexpr std::uint64_t kRecordMagic = 0x33434552534E51ull; // "QNSREC3"
    static constexpr std::int64_t kRecordBytes = 64;
    // The record after the samples of a mapped asset of a cache file, if any.
    static std::optional<SourceRecord> recordOf(const AudioAsset& mapped);
    // Rewrites the record of the cache file `name` in place (only the bytes
    // after the samples, which no reader plays) and keeps its seal, only while
    // the name still leads to the file `mapped` was mapped from (`mappedFile`,
    // its device and inode, from map()) and that file's record is still
    // `checked`: another file renamed to the name meanwhile (by another
    // engine, a user, a sync tool) holds other samples and never takes this
    // record. False when it did not write.
    static bool rewriteRecord(int directoryFd, const std::string& name, const AudioAsset& mapped,
                              const FileIdentity& mappedFile, const SourceRecord& checked,
                              const SourceRecord& record);
    // The record of the cache file `name` of the folder, read without mapping
    // it; empty when it has none of this version.
    static std::optional<SourceRecord> readRecord(int directoryFd, const std::string& name);

    // What a cache file must hold to stand for a source file: the channels of
    // the source, its frames at the session rate, the rate of the samples
    // (the session rate once resampled, else the source's own), and the
    // largest sample magnitude the source can decode to. A finite limit makes
    // the map read every sample of a file not yet sealed (see map): a file
    // holding one beyond it (or NaN) is damaged. Infinity, for sources that
    // declare no range, reads none.
    struct Shape {
        std::uint32_t channels = 0;
        std::int64_t frames = 0;
        double sampleRate = 0.0;
        float sampleLimit = std::numeric_limits<float>::infinity();
    };

    // QUENLAR_CACHE_DIR when set (read on every call), else
    // "quenlar-asset-cache-<user id>" in the temporary directory, so that each
    // user has a folder of their own. isDefault tells the caller which.
    static std::string directory(bool& isDefault);

    // Bytes of sample data above which an asset is written to a cache file:
    // QUENLAR_STREAM_THRESHOLD_MB MiB when set and not negative, else 64 MiB.
    static std::int64_t thresholdBytes();

    // Opens the cache directory as a descriptor, creating it (mode 0700, its
    // parents as needed) when `create` is set. Whoever can write the folder can
    // plant audio in it, so it is refused (-1) unless it is a directory owned by
    // this user and writable by neither group nor others; the default folder,
    // in a shared temporary directory, must not be a symlink either. The caller
    // closes the descriptor.
    static int openDirectory(const std::string& directory, bool isDefault, bool create);

    // Maps a cache file read-only; empty when it is missing, not a regular file,
    // owned by another user, unreadable, or fails validation (magic, version,
    // 1..64 channels, frames from 0 to 2^31-1, a finite positive rate, exactly
    // the bytes the header promises and a source record, checked by division so no product can
    // overflow) or, when `expected` is given, when its channels, frames or rate
    // differ from it or a sample lies beyond its sample limit. The samples are
    // read once per file, not on every map: a file the engine wrote, or whose
    // samples passed the check, is sealed by the nanoseconds of its
    // modification time (a value derived from its name, header and size), and
    // a sealed file maps without reading them. Any write to the file by another
    // program gives it a new modification time, so a changed file is read and
    // checked again (a program that also sets the old time back goes unseen,
    // as a same-sized rewrite of a float source always did). The mapping is
    // guarded (MappedFileGuard): should another program cut the file short
    // while it is mapped, the asset reads as silence from then on instead of
    // ending the engine, and a file found cut short while it is checked is
    // refused.
    // `mappedFile`, when given, takes the identity of the file that was mapped.
    static std::shared_ptr<const AudioAsset> map(int directoryFd, const std::string& name,
                                                 const Shape* expected = nullptr, FileIdentity* mappedFile = nullptr);
    static std::shared_ptr<const AudioAsset> map(const std::string& path, const Shape* expected = nullptr);

    // Writes the asset through a FileReplacement in the folder (mode 0600; a
    // name that is not a regular file is refused), sealed as checked (the
    // samples are the decoder's own), renamed over `name` in one step. False
    // (and no temporary file left) on any failure.
    static bool write(int directoryFd, const std::string& name, const AudioAsset& asset,
                      const SourceRecord& record);

    // Writes the header of the layout above (magic, version, the channels,
    // frames and rate) at offset 0 of the open file `fd`, whose samples are
    // already in place (MappedLayoutFile); false on any failure.
    static bool writeHeader(int fd, std::uint32_t channels, std::int64_t frames, double sampleRate);
    // Whether the open file `fd` holds a valid header of `shape`'s channels,
    // frames and rate, and every sample it promises.
    static bool holds(int fd, const Shape& shape);
    // Publishes a file written in the layout through `file` (opened in the cache
    // folder for `name`) that holds `shape`, with `record` after its samples: sealed as checked (the samples are
    // a decoder's own), then renamed over `name` in one step. False on failure
    // (the temporary file is then removed).
    static bool publish(FileReplacement& file, const std::string& name, const Shape& shape,
                        const SourceRecord& record);
};

} // namespace quenlar::engine
